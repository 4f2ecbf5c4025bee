#pragma once
// A linked GL program of a vertex and a fragment shader, with its attribute and uniform lookups
// and the compile and link logs. Made and used on the processing queue; deleting it from another
// thread hops there.

#include <GLES2/gl2.h>

#include <string>
#include <vector>

class IGProgram {
public:
    IGProgram(std::string vertexShader, std::string fragmentShader);
    ~IGProgram();
    IGProgram(const IGProgram&) = delete;
    IGProgram& operator=(const IGProgram&) = delete;

    // Attributes are bound to indexes in the order added, before the link.
    void addAttribute(const std::string& name);
    GLuint attributeIndex(const std::string& name) const;
    GLint uniformIndex(const std::string& name) const;
    // Compiles and links; false (with the logs filled) when either shader or the link fails.
    bool link();
    bool initialized() const { return initialized_; }
    // True once link() has been tried, whatever its result.
    bool linkTried() const { return linkTried_; }
    void use() const;
    void validate();

    const std::string& programLog() const { return programLog_; }
    const std::string& vertexShaderLog() const { return vertexShaderLog_; }
    const std::string& fragmentShaderLog() const { return fragmentShaderLog_; }

private:
    bool compile(GLuint* shader, GLenum type, const std::string& source, std::string* log);

    std::string vertexSource_;
    std::string fragmentSource_;
    std::vector<std::string> attributes_;
    GLuint program_ = 0;
    GLuint vertexShader_ = 0;
    GLuint fragmentShader_ = 0;
    bool initialized_ = false;
    bool linkTried_ = false;
    std::string programLog_;
    std::string vertexShaderLog_;
    std::string fragmentShaderLog_;
};
