/*
 * Keeps a pipeline's fragment uniforms in one float block laid out from reflected offsets. Setters
 * turn values into float lists and queue them on a serial queue; a mutex guards the block for
 * writes, reads and binding. restoreShaderSettings runs on that queue, so it binds only after
 * every earlier write.
 */
#include "Video/TRVVideoMProcessor/Metal/Kit/TRVShaderUniformSettings.h"

#include <algorithm>

// float3 takes 4 floats because it is 16-byte aligned in a Metal buffer, and float3x3 is three
// such groups. Any other type gets space 0, so setters on it write nothing.
int64_t TRVUniformSpace(MTLDataType type) {
    switch (type) {
        case MTLDataTypeFloat: return 1;
        case MTLDataTypeFloat2: return 2;
        case MTLDataTypeFloat3:
        case MTLDataTypeFloat4: return 4;
        case MTLDataTypeFloat3x3: return 12;
        case MTLDataTypeFloat4x4: return 16;
        default: return 0;
    }
}

std::shared_ptr<TRVShaderUniformSettings> TRVShaderUniformSettings::initWithUniformLookupTable(
    const TRVStructMembers& table) {
    // The Key tag forces creation through this factory, so the object is always owned by a
    // shared_ptr, as weak_from_this in write requires.
    return std::make_shared<TRVShaderUniformSettings>(Key{}, table);
}

TRVShaderUniformSettings::TRVShaderUniformSettings(Key, const TRVStructMembers& table)
    : queue_(dispatch_queue_create("com.zembrix.TRVShaderUniformSettings")) {
    for (const auto& [name, member] : table.members) {
        uniformLookupTable_[name] = member.index;
        // Byte offsets become float positions; for example, a float2 at byte 8 gives start 2 and
        // space 2.
        slots_[member.index] = Slot{static_cast<int64_t>(member.offset / sizeof(float)), TRVUniformSpace(member.dataType)};
    }
    // The block follows the declared layout: each uniform at its offset, the block ending after
    // the last one.
    int64_t end = 0;
    std::vector<const Slot*> ordered;
    for (const auto& [index, slot] : slots_) ordered.push_back(&slot);
    // slots_ is keyed by uniform number, which follows offset order, so the slots are visited by
    // start. For example, a float at byte 0 and a float4 at byte 16 give offsets [4, 8] and an
    // 8-float block.
    for (size_t k = 0; k < ordered.size(); ++k) {
        end = std::max(end, ordered[k]->start + ordered[k]->space);
        uniformValueOffsets_.push_back(k + 1 < ordered.size() ? ordered[k + 1]->start : end);
    }
    if (!uniformValueOffsets_.empty()) uniformValueOffsets_.back() = end;
    // The block is zero-filled, so a uniform never set reads 0.
    uniformValues_.assign(static_cast<size_t>(end), 0.0f);
}

int64_t TRVShaderUniformSettings::internalIndex(int64_t index) const {
    auto it = slots_.find(index);
    // An unknown number yields 0, the same as a uniform starting at the block's head.
    return it == slots_.end() ? 0 : it->second.start;
}

void TRVShaderUniformSettings::write(const std::string& key, std::vector<float> values) {
    // The store is held weakly, so a write that runs after the store is gone does nothing.
    std::weak_ptr<TRVShaderUniformSettings> weakSelf = weak_from_this();
    dispatch_async(queue_, [weakSelf, key, values = std::move(values)] {
        auto self = weakSelf.lock();
        if (!self) return;
        auto name = self->uniformLookupTable_.find(key);
        if (name == self->uniformLookupTable_.end()) return;
        const Slot& slot = self->slots_.at(name->second);
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Extra floats are dropped. For example, a 3-float colour on a float4 uniform leaves the
        // fourth float as it was.
        const auto count = std::min<int64_t>(static_cast<int64_t>(values.size()), slot.space);
        for (int64_t i = 0; i < count; ++i) self->uniformValues_[static_cast<size_t>(slot.start + i)] = values[static_cast<size_t>(i)];
    });
}

void TRVShaderUniformSettings::setFloat(float value, const std::string& key) { write(key, {value}); }

void TRVShaderUniformSettings::setColor(const TRVColor* value, const std::string& key) {
    if (!value) return;
    // The flag decides whether colours write 4 floats or 3.
    if (colorUniformsUseAlpha()) {
        write(key, {value->red, value->green, value->blue, value->alpha});
    } else {
        write(key, {value->red, value->green, value->blue});
    }
}

void TRVShaderUniformSettings::setPosition(const TRVPosition* value, const std::string& key) {
    if (value) write(key, {value->x, value->y, value->z});
}

void TRVShaderUniformSettings::setSize(const TRVSize* value, const std::string& key) {
    if (value) write(key, {value->width, value->height});
}

void TRVShaderUniformSettings::setMatrix3x3(const TRVMatrix3x3* value, const std::string& key) {
    if (!value) return;
    // Three groups of three, each padded to four floats (a float3x3 in a Metal buffer).
    std::vector<float> floats;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) floats.push_back(value->m[row * 3 + column]);
        floats.push_back(0.0f);
    }
    write(key, std::move(floats));
}

void TRVShaderUniformSettings::setMatrix4x4(const TRVMatrix4x4* value, const std::string& key) {
    if (value) write(key, std::vector<float>(value->m, value->m + 16));
}

// Reads the block as it stands without draining the queue, so a value set just before may not show
// yet.
float TRVShaderUniformSettings::getFloat(const std::string& key) const {
    auto name = uniformLookupTable_.find(key);
    if (name == uniformLookupTable_.end()) return 0.0f;
    const Slot& slot = slots_.at(name->second);
    std::lock_guard<std::mutex> lock(mutex_);
    return slot.space > 0 ? uniformValues_[static_cast<size_t>(slot.start)] : 0.0f;
}

std::vector<float> TRVShaderUniformSettings::uniformValues() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uniformValues_;
}

void TRVShaderUniformSettings::restoreShaderSettings(MTLRenderCommandEncoder& encoder) {
    // Because the queue is serial, waiting on it here means every write queued earlier has landed.
    dispatch_sync(queue_, [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (uniformValues_.empty()) return;
        // The block is copied into a new buffer, so later writes do not change what this render
        // uses.
        encoder.setFragmentBuffer(std::make_shared<MTLBuffer>(uniformValues_.data(), uniformValues_.size() * sizeof(float)),
                                  0, 1);
    });
}
