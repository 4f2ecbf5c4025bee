/*
 * Reads two push configuration fields as plain values: the output stream type as its integer, and
 * the sync-timestamp flag.
 */
#include "TRVCoder/TRVLiveStreamingParaReader.h"

#include "QZCommon/QZLiveStreamingParaCtxConfiguration.h"

int32_t TRVLiveStreamingParaReader::outStreamType(const QZLiveStreamingParaCtxConfiguration& param) {
    return static_cast<int32_t>(param.eOutStreamType);
}

bool TRVLiveStreamingParaReader::syncTimestamp(const QZLiveStreamingParaCtxConfiguration& param) {
    return param.syncTimestamp;
}
