#pragma once
// Value types and reflection results of the generic Metal operation kit.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Platform/Metal/Metal.h"

struct TRVColor {
    float red = 0;
    float green = 0;
    float blue = 0;
    float alpha = 1;
};

struct TRVPosition {
    float x = 0;
    float y = 0;
    float z = 0;
};

struct TRVSize {
    float width = 0;
    float height = 0;
};

// Row by row.
struct TRVMatrix3x3 {
    float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};

struct TRVMatrix4x4 {
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    TRVMatrix4x4() = default;
    explicit TRVMatrix4x4(const float values[16]) {
        for (int i = 0; i < 16; ++i) m[i] = values[i];
    }
};

inline const TRVMatrix3x3 kTRVMatrix3x3Identity{};
inline const TRVMatrix4x4 kTRVMatrix4x4Identity{};

// A uniform of a fragment function: its number in the structure (members numbered 0, 1, 2, ...
// in order of their byte offsets), its byte offset and its Metal data type.
struct TRVStructMember {
    int64_t index = 0;
    uint64_t offset = 0;
    MTLDataType dataType = MTLDataTypeNone;
};

struct TRVStructMembers {
    std::map<std::string, TRVStructMember> members;
};

struct TRVRenderPipelineState {
    std::shared_ptr<MTLRenderPipelineState> pipelineState;
    TRVStructMembers structMembers;
};
