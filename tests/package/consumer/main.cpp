// A tiny application of the installed library: a configuration, its check, a capture object
// made and ended. Argument: a folder for the library's files.
#include <cstdio>

#include "Platform/Foundation/NSPathUtilities.h"
#include "QZCommon/QZSwitchClassify.h"
#include "QZMediaCapture/TRVLiveStreaming.h"

int main(int argc, char** argv) {
    if (argc > 1) NSSetDocumentsDirectory(argv[1]);
    auto config = QZLiveStreamingParaCtxConfiguration::defaultLiveStreamingConfiguration();
    config->privateConfig = true;
    config->sQZVideoParaCtx->isUseExternalCapture = true;
    config->sQZAudioParaCtx->isUseExternalCapture = true;
    if (QZSwitchClassify::shareInstance()->firstInvalidParameter(*config)) return 1;
    auto capture = QZMediaCapture::initLiveStream(std::string("rtmp://127.0.0.1:1/live/consumer"), config);
    if (!capture) return 2;
    capture->setOnLiveStreamError([](const NSErrorPtr&) {});
    capture->unInitLiveStream();
    std::printf("consumer: %s\n", QZMediaCapture::getSDKVersionID().c_str());
    return 0;
}
