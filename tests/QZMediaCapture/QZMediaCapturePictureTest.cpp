// The picture controls on capture objects without a camera (external video) and without video at
// all: they answer the neutral values, never call the snapshot or zoom blocks, keep the facade's
// own state, and write their log lines.
#include <gtest/gtest.h>

#include <cmath>

#include "QZMediaCapture/QZMediaCaptureImpl.h"
#include "QZMediaCapture/TRVLiveStreaming.h"
#include "tests/support/capture/CaptureTestSupport.h"

using namespace trv::capturetest;

namespace {

const std::string kUrl = "rtmp://127.0.0.1:1/live/picture";

// Runs once for each stream type given in the instantiation below.
class QZMediaCapturePicture : public ::testing::TestWithParam<QZOutputStreamType> {
protected:
    TempDocuments documents_;
    LogCapture log_;
};

// Zoom requests below 1, NaN and minus infinity are applied as 1.0, while 2.5 is kept. The
// snapshot and zoom callbacks must never run. The mirror toggles return alternating values yet
// leave the configuration's flags unchanged. Watermark, graffiti and filter calls with null
// pictures and non-finite or negative rectangles must leave the object working, and each control
// writes its log line.
TEST_P(QZMediaCapturePicture, ControlsWithoutACameraRefuseQuietlyAndLogTheirLines) {
    auto capture = QZMediaCapture::initLiveStream(kUrl, makeConfiguration(GetParam()));
    ASSERT_TRUE(capture);
    const auto& video = *QZMediaCaptureImpl::of(capture)->configuration()->sQZVideoParaCtx;

    auto zoomed = std::make_shared<Awaited<double>>();
    capture->setOnZoomScaleValueChanged([zoomed](double scale) { zoomed->set(scale); });
    EXPECT_EQ(capture->getMaxZoomScale(), 1.0);
    // EXPECT_EQ on NaN always fails, so NaN appears only as a request, never as an applied value.
    const std::pair<double, double> zooms[] = {{0.5, 1.0}, {NAN, 1.0}, {-INFINITY, 1.0}, {2.5, 2.5}};
    for (const auto& [asked, applied] : zooms) {
        capture->setZoomScale(asked);
        EXPECT_EQ(capture->zoomScale(), applied) << asked;
    }
    auto shot = std::make_shared<Awaited<int>>();
    capture->snapShotWithCompletionBlock([shot](const std::shared_ptr<UIImage>&) { shot->set(1); });

    capture->setFlash(true);
    EXPECT_TRUE(capture->flash());
    const bool preview = video.isFrontCameraMirroredPreView;
    const bool code = video.isFrontCameraMirroredCode;
    EXPECT_EQ(capture->changeIsFrontPreViewMirrored(), !preview);
    EXPECT_EQ(capture->changeIsFrontPreViewMirrored(), preview);
    EXPECT_EQ(capture->changeIsFrontCodeMirrored(), !code);
    EXPECT_EQ(capture->changeIsFrontCodeMirrored(), code);
    // Both toggles returned to their first value, but the configuration's flags must hold their
    // original values throughout.
    EXPECT_EQ(video.isFrontCameraMirroredPreView, preview);
    EXPECT_EQ(video.isFrontCameraMirroredCode, code);

    // Nothing the application hands in breaks the object: no picture, rectangles that are no numbers.
    capture->addWaterMark(nullptr, CGRectMake(NAN, 0, 8, 8), 1);
    capture->addGraffiti(nullptr, CGRectMake(0, 0, INFINITY, 8), 2);
    capture->addDynamicWaterMarks({nullptr}, 0, false, CGRectMake(0, 0, -4, 8), 7);
    capture->closePreviewWaterMark(true);
    capture->closePreviewDynamicWaterMark(false);
    capture->cleanWaterMark();
    capture->setFilterType(2);
    capture->setSmoothFilterIntensity(0.5f);
    capture->setWhiteningFilterIntensity(0.25f);
    capture->adjustExposure(-1.0);

    // The snapshot block gets 300 ms in which it must not be called.
    EXPECT_FALSE(shot->wait(300ms));
    EXPECT_FALSE(zoomed->wait(10ms));
    for (const char* line :
         {"---设置摄像头变焦回调---", "---设置摄像头伸缩最大极限值:1.000000---", "---设置摄像头伸缩:1.000000---",
          "---设置摄像头伸缩:2.500000---", "---设置截屏---", "---设置闪光灯:开---", "---添加静态水印---", "---添加涂鸦---",
          "---添加动态水印---", "---关闭静态水印：1---", "---关闭动态水印：0---", "---清除水印---",
          "---设置滤镜类型:自然---", "---设置磨皮强度:0.500000---", "---设置美白强度:0.250000---",
          "---设置曝光强度:-1.000000---"})
        EXPECT_TRUE(log_.contains(line)) << line;
    // Three requests were applied as 1.0, so that line is logged three times.
    EXPECT_EQ(log_.count("---设置摄像头伸缩:1.000000---"), 3u);
    capture->unInitLiveStream();
}

// The AV and audio-only objects both run through the same expectations.
INSTANTIATE_TEST_SUITE_P(ExternalVideoAndAudioOnly, QZMediaCapturePicture,
                         ::testing::Values(QZ_HAVE_AV, QZ_HAVE_AUDIO));

} // namespace
