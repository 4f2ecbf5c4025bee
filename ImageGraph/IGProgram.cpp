/*
 * Compiles both shaders in the constructor, keeping each log, and attaches whichever ones
 * compiled. The caller binds attributes before link. link checks that both shaders exist, links,
 * records the program log, and frees the shaders on success. GL objects are created and deleted on
 * the processing queue with the shared context current.
 */
#include "ImageGraph/IGProgram.h"

#include <algorithm>

#include "ImageGraph/IGContext.h"

namespace {

// The info log of a shader or a program (their GL getters differ only in name).
template <typename GetIv, typename GetLog>
std::string infoLog(GLuint object, GetIv getIv, GetLog getLog) {
    GLint length = 0;
    getIv(object, GL_INFO_LOG_LENGTH, &length);
    // The reported length counts the terminating null, so 1 or less means an empty log; a length
    // of 12 leaves 11 characters after the resize.
    if (length <= 1) return {};
    std::string log(static_cast<size_t>(length), '\0');
    getLog(object, length, nullptr, log.data());
    log.resize(static_cast<size_t>(std::max(0, length - 1)));
    return log;
}

std::string shaderInfoLog(GLuint shader) { return infoLog(shader, glGetShaderiv, glGetShaderInfoLog); }
std::string programInfoLog(GLuint program) { return infoLog(program, glGetProgramiv, glGetProgramInfoLog); }

}  // namespace

IGProgram::IGProgram(std::string vertexShader, std::string fragmentShader)
    : vertexSource_(std::move(vertexShader)), fragmentSource_(std::move(fragmentShader)) {
    runSynchronouslyOnVideoProcessingQueue([&] {
        IGContext::sharedImageProcessingContext().useAsCurrentContext();
        program_ = glCreateProgram();
        bool ok = compile(&vertexShader_, GL_VERTEX_SHADER, vertexSource_, &vertexShaderLog_);
        // The compile is placed before && ok so it still runs after a vertex failure, and both
        // logs get filled.
        ok = compile(&fragmentShader_, GL_FRAGMENT_SHADER, fragmentSource_, &fragmentShaderLog_) && ok;
        // Only compiled shaders are attached; link refuses to run when either one is missing.
        if (program_ && vertexShader_) glAttachShader(program_, vertexShader_);
        if (program_ && fragmentShader_) glAttachShader(program_, fragmentShader_);
    });
}

IGProgram::~IGProgram() {
    runSynchronouslyOnVideoProcessingQueue([&] {
        IGContext::sharedImageProcessingContext().useAsCurrentContext();
        if (vertexShader_) glDeleteShader(vertexShader_);
        if (fragmentShader_) glDeleteShader(fragmentShader_);
        if (program_) glDeleteProgram(program_);
    });
}

bool IGProgram::compile(GLuint* shader, GLenum type, const std::string& source, std::string* log) {
    *shader = glCreateShader(type);
    if (!*shader) return false;
    const char* text = source.c_str();
    glShaderSource(*shader, 1, &text, nullptr);
    glCompileShader(*shader);
    GLint status = 0;
    glGetShaderiv(*shader, GL_COMPILE_STATUS, &status);
    *log = shaderInfoLog(*shader);
    if (status != GL_TRUE) {
        // A failed shader is deleted and zeroed, and link reads the zero as a compile failure.
        glDeleteShader(*shader);
        *shader = 0;
        if (log->empty()) *log = "compile failed";
        return false;
    }
    return true;
}

void IGProgram::addAttribute(const std::string& name) {
    if (std::find(attributes_.begin(), attributes_.end(), name) != attributes_.end()) return;
    attributes_.push_back(name);
    // Locations follow the order names are added, so the third new name gets 2. The binding only
    // takes effect at the next link.
    glBindAttribLocation(program_, static_cast<GLuint>(attributes_.size() - 1), name.c_str());
}

GLuint IGProgram::attributeIndex(const std::string& name) const {
    const auto it = std::find(attributes_.begin(), attributes_.end(), name);
    // An unknown name yields the count of added attributes.
    return static_cast<GLuint>(it - attributes_.begin());
}

GLint IGProgram::uniformIndex(const std::string& name) const {
    // -1 is also what GL returns for a name the program does not have.
    return program_ ? glGetUniformLocation(program_, name.c_str()) : -1;
}

bool IGProgram::link() {
    // Set before the checks, so a refused link still counts as tried.
    linkTried_ = true;
    if (!program_ || !vertexShader_ || !fragmentShader_) {
        programLog_ = "shaders did not compile";
        return false;
    }
    glLinkProgram(program_);
    GLint status = 0;
    glGetProgramiv(program_, GL_LINK_STATUS, &status);
    programLog_ = programInfoLog(program_);
    if (status != GL_TRUE) {
        if (programLog_.empty()) programLog_ = "link failed";
        return false;
    }
    // The shaders are no longer needed once linked.
    glDeleteShader(vertexShader_);
    glDeleteShader(fragmentShader_);
    // Zeroed so the destructor does not delete them a second time.
    vertexShader_ = 0;
    fragmentShader_ = 0;
    initialized_ = true;
    return true;
}

void IGProgram::use() const {
    if (program_) glUseProgram(program_);
}

void IGProgram::validate() {
    glValidateProgram(program_);
    // The program log now holds the validation result in place of the link log.
    programLog_ = programInfoLog(program_);
}
