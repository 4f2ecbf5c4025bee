#include "TRVCoder/TRVBufferQueue.h"

#include <string>

#include "TRVAVCoder/TRVAudioCoder/TRVAudioFrame.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoFrame.h"

// The pipeline's element kinds, built once here.
template class TRVBufferQueue<TRVVideoFrame>;
template class TRVBufferQueue<TRVAudioFrame>;
template class TRVBufferQueue<std::string>;
