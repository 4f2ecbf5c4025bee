#pragma once
// The fragment uniforms of one pipeline, set and read by name and packed into one float block
// that a render binds as fragment buffer 1.
//
// Each uniform sits where its function's structure declares it (its byte offset / 4, in
// floats) and takes the space of its type (float 1, float2 2, float3 and float4 4, float3x3 12,
// float4x4 16; other types none); the block ends after the last uniform. A setter writes at
// most the space of the uniform it names, so a value never spills into the next uniform or past
// the block; a name the pipeline does not have changes nothing.
//
// Writes run asynchronously on the store's serial queue, in call order; a render binds the
// block on that queue, so it sees every value set before it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Metal/Metal.h"
#include "Video/TRVVideoMProcessor/Metal/Kit/TRVMetalRenderingTypes.h"

class TRVShaderUniformSettings : public std::enable_shared_from_this<TRVShaderUniformSettings> {
public:
    static std::shared_ptr<TRVShaderUniformSettings> initWithUniformLookupTable(const TRVStructMembers& table);

    void setFloat(float value, const std::string& key);
    void setColor(const TRVColor* value, const std::string& key);
    void setPosition(const TRVPosition* value, const std::string& key);
    void setSize(const TRVSize* value, const std::string& key);
    void setMatrix3x3(const TRVMatrix3x3* value, const std::string& key);
    void setMatrix4x4(const TRVMatrix4x4* value, const std::string& key);

    // The value as it stands (0 for a name it does not hold).
    float getFloat(const std::string& key) const;
    TRVColor getColor(const std::string&) const { return TRVColor{0, 0, 0, 1}; }
    TRVPosition getPosition(const std::string&) const { return TRVPosition{}; }
    TRVSize getSize(const std::string&) const { return TRVSize{}; }
    TRVMatrix3x3 getMatrix3x3(const std::string&) const { return kTRVMatrix3x3Identity; }
    TRVMatrix4x4 getMatrix4x4(const std::string&) const { return kTRVMatrix4x4Identity; }

    // Binds the block as fragment buffer 1 (nothing when there are no uniforms).
    void restoreShaderSettings(MTLRenderCommandEncoder& encoder);

    bool usesAspectRatio() const { return findUniformLookupTable("aspectRatio"); }
    bool findUniformLookupTable(const std::string& key) const { return uniformLookupTable_.count(key) != 0; }
    // Where uniform number i starts in the block (floats).
    int64_t internalIndex(int64_t index) const;

    bool colorUniformsUseAlpha() const { return colorUniformsUseAlpha_.load(); }
    void setColorUniformsUseAlpha(bool use) { colorUniformsUseAlpha_.store(use); }
    // A copy of the block, and for uniform k the start of uniform k + 1 (the last: the block's end).
    std::vector<float> uniformValues() const;
    const std::vector<int64_t>& uniformValueOffsets() const { return uniformValueOffsets_; }
    const dispatch_queue_t& shaderUniformSettingsQueue() const { return queue_; }

    struct Key {};
    TRVShaderUniformSettings(Key, const TRVStructMembers& table);

private:
    struct Slot {
        int64_t start = 0;  // floats
        int64_t space = 0;  // floats
    };
    // Writes count floats at the named uniform's place, at most its space.
    void write(const std::string& key, std::vector<float> values);

    std::map<std::string, int64_t> uniformLookupTable_;
    std::map<int64_t, Slot> slots_;  // by uniform number
    std::vector<int64_t> uniformValueOffsets_;
    std::atomic<bool> colorUniformsUseAlpha_{false};
    dispatch_queue_t queue_;
    mutable std::mutex mutex_;  // guards uniformValues_
    std::vector<float> uniformValues_;
};

// Floats a uniform of the Metal data type takes in the block.
int64_t TRVUniformSpace(MTLDataType type);
