// A tiny application of the installed library: a configuration, its check, a capture object
// made and ended, and the platform types it takes made and handed over. Argument: a folder for the
// library's files. Only the umbrella header is included: it must bring all of this.
#include <cstdio>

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
    auto finished = NSNotificationCenter::defaultCenter()->addObserver(QZ_LiveStreaming_Finished, [](const NSNotification&) {});
    NSBundle::mainBundle()->addStrings({{"URL地址为空", "no push address"}});
    UIDevice::currentDevice()->setSystemVersion(UIDevice::currentDevice()->systemVersion());
    auto container = std::make_shared<UIView>(CGRectMake(0, 0, 320, 180));
    auto logo = UIImage::imageWithCGImage(CGImage::createWithRGBA(2, 2, kCGImageAlphaPremultipliedLast,
                                                                  std::vector<uint8_t>(16, 255)));
    if (!logo || logo->size().width != 2 || container->frame().size.width != 320) return 3;
    capture->updateCutomStatistics(NSDictionary{{"room", "consumer"}, {"viewers", 1}});
    capture->setSpeedCacl(1, 1024);
    NSNotificationCenter::defaultCenter()->removeObserver(finished);
    capture->unInitLiveStream();
    std::printf("consumer: %s\n", QZMediaCapture::getSDKVersionID().c_str());
    return 0;
}
