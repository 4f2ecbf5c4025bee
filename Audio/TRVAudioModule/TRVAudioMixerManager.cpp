/*
 * Builds and runs an offline mixing graph. Set-up creates a multichannel mixer that feeds a
 * generic output unit. Each added input gets its own format-converter node, wired to the mixer bus
 * whose number comes from the bus table, and pull renders one mix by asking the output unit to
 * render. The recursive mutex guards the graph fields across set-up, tear-down, adding, removing
 * and updating inputs; the gain and enable calls look up the bus first and lock only around the
 * mixer parameter. Set-up must succeed before any input is added.
 */
#include "Audio/TRVAudioModule/TRVAudioMixerManager.h"

#include <algorithm>

#include "Audio/TRVAudioModule/TRVAudioModuleUtil.h"

namespace {

// Hands the status to the module's status check, which logs the text with the code on failure and
// returns whether the status was zero.
bool check(OSStatus status, const char* text) { return TRVAudioModuleUtil::audioStatus(status, text); }

}  // namespace

// When any set-up step fails the manager is released instead of returned, and its destructor tears
// down whatever part of the graph was already built.
std::shared_ptr<TRVAudioMixerManager> TRVAudioMixerManager::initWithOutputFormat(const AudioStreamBasicDescription& format) {
    auto mixer = std::make_shared<TRVAudioMixerManager>(format);
    if (!mixer->setupAudioMixer()) return nullptr;
    return mixer;
}

TRVAudioMixerManager::TRVAudioMixerManager(const AudioStreamBasicDescription& format) : outputFormat_(format) {
    // Only the sample-time field is marked valid in the timestamp that every pull passes to the
    // render call.
    renderTimeStamp_.mFlags = kAudioTimeStampSampleTimeValid;
    TRVAudioLog(1, "[Audio][IO][Mixer] init");
}

TRVAudioMixerManager::~TRVAudioMixerManager() {
    TRVAudioLog(1, "[Audio][IO][Mixer] delloc");
    tearDown();
}

// Calling tearDown first lets set-up be repeated: any earlier graph is disposed before a new one
// is built. Each step stops at the first failed status and returns false, leaving the partly built
// graph in the fields for tearDown to dispose.
bool TRVAudioMixerManager::setupAudioMixer() {
    TRVAudioLog(1, "[Audio][IO][Mixer] setupAudioMixer");
    tearDown();
    std::lock_guard lock(mutex_);
    if (!check(NewAUGraph(&auGraph_), "[Audio][IO][Mixer] new augraph error")) return false;
    const AudioComponentDescription mixer{kAudioUnitType_Mixer, kAudioUnitSubType_MultiChannelMixer,
                                          kAudioUnitManufacturer_Apple, 0, 0};
    const AudioComponentDescription output{kAudioUnitType_Output, kAudioUnitSubType_GenericOutput,
                                           kAudioUnitManufacturer_Apple, 0, 0};
    if (!check(AUGraphAddNode(auGraph_, &mixer, &mixerNode_), "[Audio][IO][Mixer] Add mixer node error")) return false;
    if (!check(AUGraphAddNode(auGraph_, &output, &outputNode_), "[Audio][IO][Mixer] Add output node error")) return false;
    if (!check(AUGraphOpen(auGraph_), "[Audio][IO][Mixer] Open augraph error")) return false;
    if (!check(AUGraphConnectNodeInput(auGraph_, mixerNode_, 0, outputNode_, 0),
               "[Audio][IO][Mixer] connect mixer and output node error"))
        return false;
    if (!check(AUGraphNodeInfo(auGraph_, mixerNode_, nullptr, &mixerUnit_), "[Audio][IO][Mixer] Get mixer unit error"))
        return false;
    if (!check(AUGraphNodeInfo(auGraph_, outputNode_, nullptr, &outputUnit_), "[Audio][IO][Mixer] Get output unit error"))
        return false;
    // Both units are told to expect at most this many frames per render, which bounds the frame
    // count a pull can ask for.
    const UInt32 maxFrames = kMaxFramesPerSlice;
    if (!check(AudioUnitSetProperty(mixerUnit_, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                    &maxFrames, sizeof maxFrames),
               "[Audio][IO][Mixer] Set mixer unit perSlice error"))
        return false;
    if (!check(AudioUnitSetProperty(outputUnit_, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                    &maxFrames, sizeof maxFrames),
               "[Audio][IO][Mixer] Set output unit perSlice error"))
        return false;
    // The master output volume is set to unity; its status is not checked.
    AudioUnitSetParameter(mixerUnit_, kMultiChannelMixerParam_Volume, kAudioUnitScope_Output, 0, 1.0f, 0);
    // The output scope of the output unit carries the format that every pulled mix is rendered in.
    if (!check(AudioUnitSetProperty(outputUnit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0,
                                    &outputFormat_, sizeof outputFormat_),
               "[Audio][IO][Mixer] Set output unit format error"))
        return false;
    if (!check(AUGraphInitialize(auGraph_), "[Audio][IO][Mixer] Init augraph error")) return false;
    CAShow(auGraph_);
    TRVAudioLog(1, "[Audio][IO][Mixer] setupAudioMixer success.");
    return true;
}

// Holds the lock for the whole tear-down so no input is added or removed while the graph goes
// away. Inputs keep their table slots and only lose their node and unit, so a later set-up builds
// the graph without them.
void TRVAudioMixerManager::tearDown() {
    std::lock_guard lock(mutex_);
    if (!auGraph_) return;
    AUGraphRemoveNode(auGraph_, mixerNode_);
    AUGraphRemoveNode(auGraph_, outputNode_);
    AUGraphUninitialize(auGraph_);
    DisposeAUGraph(auGraph_);
    auGraph_ = nullptr;
    mixerUnit_ = outputUnit_ = nullptr;
    mixerNode_ = outputNode_ = 0;
    for (const auto& input : inputs_.snapshot()) {
        if (!input) continue;
        input->setAudioUnit(nullptr);
        input->setAuNode(0);
    }
}

// Runs under the lock already held by addInput and removeInput; it takes none itself.
bool TRVAudioMixerManager::setElementCount(uint32_t count) {
    return check(AudioUnitSetProperty(mixerUnit_, kAudioUnitProperty_ElementCount, kAudioUnitScope_Input, 0, &count,
                                      sizeof count),
                 "[Audio][IO][Mixer] Set mixer inputs count error");
}

// The count starts at 0 and stays 0 when there is no mixer unit.
uint32_t TRVAudioMixerManager::mixerElementCount() {
    std::lock_guard lock(mutex_);
    UInt32 count = 0;
    UInt32 size = sizeof count;
    if (mixerUnit_) AudioUnitGetProperty(mixerUnit_, kAudioUnitProperty_ElementCount, kAudioUnitScope_Input, 0, &count, &size);
    return count;
}

bool TRVAudioMixerManager::addInput(const TRVAudioMixerInputPtr& input) {
    if (!input) return false;
    std::lock_guard lock(mutex_);
    if (!auGraph_) return false;
    // Every occupied bus stays covered, also when an emptied slot lies below one.
    const uint64_t free = inputs_.freeIndex();
    // A free slot reported by the table becomes the bus; otherwise the bus is the slot just past
    // the table's end, for example 3 when three slots exist and none is empty.
    const uint32_t bus = TRVAudioMixerInputs::isNotFound(free) ? static_cast<uint32_t>(inputs_.snapshot().size())
                                                               : static_cast<uint32_t>(free);
    // Example: with slots 0 and 2 occupied and 1 empty, the count is 2, the span 3 and the bus 1,
    // so the mixer keeps max(3, 3, 2) = 3 elements. With three full slots it grows to max(4, 3, 4)
    // = 4.
    if (!setElementCount(std::max({inputs_.inputsCount() + 1, inputs_.busSpan(), bus + 1}))) return false;
    const AudioComponentDescription converter{kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter,
                                              kAudioUnitManufacturer_Apple, 0, 0};
    AUNode node = 0;
    // Each input gets its own converter, so its format can differ from the mixer's and can be
    // changed later through updateInput.
    if (!check(AUGraphAddNode(auGraph_, &converter, &node), "[Audio][IO][Mixer] Add convert node error")) return false;
    input->setAuNode(node);
    AudioUnit unit = nullptr;
    if (!check(AUGraphNodeInfo(auGraph_, node, nullptr, &unit), "[Audio][IO][Mixer] Get convert unit error")) return false;
    input->setAudioUnit(unit);
    // The table picks the slot, and the converter is wired to the mixer bus with that same number,
    // which the gain and enable calls look up again later.
    const uint64_t index = inputs_.addInput(input);
    const auto element = static_cast<UInt32>(index);
    if (!check(AUGraphConnectNodeInput(auGraph_, node, 0, mixerNode_, element),
               "[Audio][IO][Mixer] connect convert node to mixer node error"))
        return false;
    // The converter's input scope takes the input's own format, which is where the conversion
    // begins.
    const AudioStreamBasicDescription format = input->format();
    if (!check(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, sizeof format),
               "[Audio][IO][Mixer] Set format for  convert unit error"))
        return false;
    const UInt32 maxFrames = kMaxFramesPerSlice;
    if (!check(AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &maxFrames,
                                    sizeof maxFrames),
               "[Audio][IO][Mixer] Set mixer unit perSlice error"))
        return false;
    // The new bus starts at unity gain, even when its slot was used before by an input with a
    // different gain.
    AudioUnitSetParameter(mixerUnit_, kMultiChannelMixerParam_Volume, kAudioUnitScope_Input, element, 1.0f, 0);
    // The callback receives the raw input pointer as its context, so the input must outlive its
    // node in the graph; removeInput holds a reference until the node is gone for this reason.
    const AURenderCallbackStruct callback{TRVAudioMixerInputCallback, input.get()};
    if (!check(AUGraphSetNodeInputCallback(auGraph_, node, 0, &callback),
               "[Audio][IO][Mixer] Set converter input callback error"))
        return false;
    // The update applies the added node and connection to the graph; CAShow prints the graph
    // before the status is checked.
    Boolean updated = false;
    const OSStatus status = AUGraphUpdate(auGraph_, &updated);
    CAShow(auGraph_);
    return check(status, "[Audio][IO][Mixer] augraph updated error");
}

bool TRVAudioMixerManager::removeInput(const TRVAudioMixerInputPtr& input) {
    std::lock_guard lock(mutex_);
    // The table's reference may be the last one: keep the input alive until its node is gone.
    const TRVAudioMixerInputPtr keep = input;
    // A null input, an empty table or an input not in the table is logged and rejected before
    // anything in the graph changes; otherwise the slot is already freed for reuse here.
    if (!input || inputs_.inputsCount() == 0 || TRVAudioMixerInputs::isNotFound(inputs_.removeInput(input))) {
        TRVAudioLog(1, "[Audio][IO][Mixer] Remove input but not found, ref id is %llu",
                    static_cast<unsigned long long>(input ? input->refID() : 0));
        return false;
    }
    // Without a graph the input is already out of the table, yet false is returned.
    if (!auGraph_) return false;
    // Example: with buses 0, 1 and 2 occupied, removing bus 2 leaves count 2 and span 2, so the
    // mixer shrinks to 2 elements. Removing bus 0 instead leaves count 2 and span 3, so 3 elements
    // stay and bus 2 keeps its input. A failed count is remembered in ok while the node is still
    // removed.
    bool ok = setElementCount(std::max(inputs_.inputsCount(), inputs_.busSpan()));
    const AUNode node = input->auNode();
    // The converter is unhooked from its source and dropped from the graph before the input's node
    // and unit are cleared.
    AUGraphDisconnectNodeInput(auGraph_, node, 0);
    AUGraphRemoveNode(auGraph_, node);
    input->setAudioUnit(nullptr);
    input->setAuNode(0);
    Boolean updated = false;
    const OSStatus status = AUGraphUpdate(auGraph_, &updated);
    CAShow(auGraph_);
    return check(status, "[Audio][IO][Mixer] augraph updated error") && ok;
}

// Only the converter's input format changes; the bus and its gain stay as they are, and the input
// must already be in the table.
bool TRVAudioMixerManager::updateInput(const TRVAudioMixerInputPtr& input) {
    std::lock_guard lock(mutex_);
    if (!input || TRVAudioMixerInputs::isNotFound(inputs_.inputIndex(input))) {
        TRVAudioLog(1, "[Audio][IO][Mixer] update input but not found, ref id is %llu",
                    static_cast<unsigned long long>(input ? input->refID() : 0));
        return false;
    }
    const AudioStreamBasicDescription format = input->format();
    if (!check(AudioUnitSetProperty(input->audioUnit(), kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format,
                                    sizeof format),
               "[Audio][IO][Mixer] Set format for convert unit error"))
        return false;
    Boolean updated = false;
    return check(AUGraphUpdate(auGraph_, &updated), "[Audio][IO][Mixer] augraph updated error");
}

// Runs on the calling thread without taking the lock and reads the output unit once into a local.
bool TRVAudioMixerManager::pull(AudioBufferList& list, uint32_t frames) {
    if (frames == 0 || list.mBuffers.empty()) return false;
    // Set once at creation; a tear-down only comes with the manager's release.
    AudioUnit output = outputUnit_;
    if (!output) return false;
    // Only the first buffer is kept, and the render writes the mixed frames into it.
    list.mBuffers.resize(1);
    AudioUnitRenderActionFlags flags = 0;
    const OSStatus status = AudioUnitRender(output, &flags, &renderTimeStamp_, 0, frames, &list);
    return check(status, "[Audio][IO][Mixer] AudioUnitRender error");
}

void TRVAudioMixerManager::setInputGain(float gain, const TRVAudioMixerInputPtr& input) {
    // The table lookup comes first under the table's own lock. The manager's lock is taken only
    // around the parameter change, and nothing happens when the mixer unit is gone.
    const uint64_t index = inputs_.inputIndex(input);
    if (TRVAudioMixerInputs::isNotFound(index)) {
        TRVAudioLog(1, "[Audio][IO][Mixer] setInputGain not found, ref id is %llu",
                    static_cast<unsigned long long>(input ? input->refID() : 0));
        return;
    }
    std::lock_guard lock(mutex_);
    if (mixerUnit_)
        AudioUnitSetParameter(mixerUnit_, kMultiChannelMixerParam_Volume, kAudioUnitScope_Input,
                              static_cast<UInt32>(index), gain, 0);
}

void TRVAudioMixerManager::setInputEnable(bool enable, const TRVAudioMixerInputPtr& input) {
    // Disabling silences the bus without taking the input out of the table or its node out of the
    // graph.
    const uint64_t index = inputs_.inputIndex(input);
    if (TRVAudioMixerInputs::isNotFound(index)) {
        TRVAudioLog(1, "[Audio][IO][Mixer] setInputEnable not found, ref id is %llu",
                    static_cast<unsigned long long>(input ? input->refID() : 0));
        return;
    }
    std::lock_guard lock(mutex_);
    if (mixerUnit_)
        AudioUnitSetParameter(mixerUnit_, kMultiChannelMixerParam_Enable, kAudioUnitScope_Input,
                              static_cast<UInt32>(index), enable ? 1.0f : 0.0f, 0);
}

// Returns 0 both for an unknown input and when there is no mixer unit, so a result of 0 cannot be
// told apart from a silent bus.
float TRVAudioMixerManager::getInputGain(const TRVAudioMixerInputPtr& input) {
    const uint64_t index = inputs_.inputIndex(input);
    if (TRVAudioMixerInputs::isNotFound(index)) {
        TRVAudioLog(1, "[Audio][IO][Mixer] getInputGain not found, refid is %llu, uuid is %s",
                    static_cast<unsigned long long>(input ? input->refID() : 0), input ? input->uuid().c_str() : "");
        return 0.0f;
    }
    std::lock_guard lock(mutex_);
    float value = 0.0f;
    if (mixerUnit_)
        AudioUnitGetParameter(mixerUnit_, kMultiChannelMixerParam_Volume, kAudioUnitScope_Input,
                              static_cast<UInt32>(index), &value);
    return value;
}

// Empty slots are skipped. Gains use a format with no decimals, so 0.75 prints as 1, and each gain
// lookup takes the lock on its own.
std::string TRVAudioMixerManager::getAllInputGain() {
    std::string out = "{";
    for (const auto& input : inputs_.snapshot()) {
        if (!input) continue;
        out += "[" + TRVAudioFormat("refId:%lld,uuid:%s,volume:%.f", static_cast<long long>(input->refID()),
                                    input->uuid().c_str(), static_cast<double>(getInputGain(input))) + "]";
    }
    return out + "}";
}
