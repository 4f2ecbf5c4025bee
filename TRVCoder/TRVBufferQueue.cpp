#include "TRVCoder/TRVBufferQueue.h"

#include <string>

#include "TRVAVCoder/TRVAudioCoder/TRVAudioFrame.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoFrame.h"

// The pipeline's element kinds, built once here. clang 14 also instantiates the key-frame members
// of an explicit instantiation whose element has no key frames: those kinds are left to their users.
template class TRVBufferQueue<TRVVideoFrame>;
#if !defined(__clang__) || __clang_major__ >= 15
template class TRVBufferQueue<TRVAudioFrame>;
template class TRVBufferQueue<std::string>;
#endif
