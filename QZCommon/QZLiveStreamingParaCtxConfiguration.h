#pragma once
// The push configuration handed to the capture object. It is shared, not copied: the facade and
// the pipeline read the object the application built, so later changes are seen at the next read.

#include <cstdint>
#include <memory>

#include "LiveStreaming/src/nMediaTypes.h"
#include "QZCommon/QZAudioParaCtxConfiguration.h"
#include "QZCommon/QZVideoParaCtxConfiguration.h"

// Which encoders are the platform's hardware encoders.
enum QZHardWareEncType : int32_t {
    QZ_HRD_NO = 0,
    QZ_HRD_AUDIO = 1,
    QZ_HRD_VIDEO = 2,
    QZ_HRD_AV = 3,
};

// Media of the push (QZOutputStreamType) and the output kind (QZOutputFormatType) are the push
// engine's own enumerations (LiveStreaming/src/nMediaTypes.h): one definition, so that a unit can
// hold both the configuration and the engine.

class QZLiveStreamingParaCtxConfiguration {
public:
    // Hardware encoders, audio and video, RTMP, preset 3 video and the default audio.
    static std::shared_ptr<QZLiveStreamingParaCtxConfiguration> defaultLiveStreamingConfiguration();

    int32_t eHaraWareEncType = QZ_HRD_NO;   // QZHardWareEncType
    QZOutputStreamType eOutStreamType = QZ_HAVE_AUDIO;
    QZOutputFormatType eOutFormatType = QZ_OUT_FMT_FLV;
    std::shared_ptr<QZVideoParaCtxConfiguration> sQZVideoParaCtx;
    std::shared_ptr<QZAudioParaCtxConfiguration> sQZAudioParaCtx;
    bool uploadLog = false;                  // a dispatch log rule 0 counts as 1
    bool syncTimestamp = false;
    bool syncTimestampBaseline = false;
    bool streamTimestampPassthrough = false; // own-CDN addresses get "&noJitter=true"
    bool privateConfig = false;              // private deployment: no dispatch, reports or upload
};
