// The encoder-parameter builder: quality-to-size table, bit rates and GOP, the engine's video
// context from a sample buffer by pixel format, and the audio parameters.

#include <gtest/gtest.h>

#include "Platform/CoreMedia/CMFormatDescription.h"
#include "Platform/CoreVideo/CVPixelBuffer.h"
#include "TRVCoder/TRVAVCoderUtil.h"

namespace {

// Checks the quality-to-size table across render modes and orientations, then the bit rate, GOP
// and flag fields for one configuration.
TEST(TRVAVCoderUtil, VideoParametersFromTheConfiguration) {
    struct Case {
        int32_t quality, renderMode, orientation;
        int64_t width, height;
    };
    // Portrait and upside-down rows expect the taller side as height (360x640, 540x960), the
    // others the wider side as width; qualities 6 and -1 expect 0x0.
    const Case cases[] = {
        {QZ_VIDEO_QUALITY_HIGH, QZ_VIDEO_RENDER_MODE_SCALE_16x9, QZ_CAMERA_ORIENTATION_PORTRAIT, 360, 640},
        {QZ_VIDEO_QUALITY_HIGH, QZ_VIDEO_RENDER_MODE_SCALE_NONE, QZ_CAMERA_ORIENTATION_RIGHT, 640, 480},
        {QZ_VIDEO_QUALITY_MEDIUM, QZ_VIDEO_RENDER_MODE_SCALE_16x9, QZ_CAMERA_ORIENTATION_LEFT, 480, 270},
        {QZ_VIDEO_QUALITY_LOW, QZ_VIDEO_RENDER_MODE_SCALE_16x9, QZ_CAMERA_ORIENTATION_RIGHT, 352, 288},
        {QZ_VIDEO_QUALITY_SUPER, QZ_VIDEO_RENDER_MODE_SCALE_16x9, QZ_CAMERA_ORIENTATION_UPDOWN, 540, 960},
        {QZ_VIDEO_QUALITY_SUPER_SUPER_HIGH, QZ_VIDEO_RENDER_MODE_SCALE_NONE, QZ_CAMERA_ORIENTATION_RIGHT, 1920, 1080},
        {6, QZ_VIDEO_RENDER_MODE_SCALE_NONE, QZ_CAMERA_ORIENTATION_RIGHT, 0, 0},
        {-1, QZ_VIDEO_RENDER_MODE_SCALE_NONE, QZ_CAMERA_ORIENTATION_RIGHT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << c.quality << " mode " << c.renderMode << " orientation "
                                        << c.orientation);
        QZVideoParaCtxConfiguration config;
        config.videoStreamingQuality = c.quality;
        config.videoRenderMode = c.renderMode;
        config.interfaceOrientation = c.orientation;
        config.bitrate = 500000;
        config.fps = 20;
        const auto param = TRVAVCoderUtil::videoParaCtxConfiguration(config, true);
        EXPECT_EQ(param->width, c.width);
        EXPECT_EQ(param->height, c.height);
    }

    QZVideoParaCtxConfiguration config;
    config.bitrate = 500000;
    config.fps = 20;
    config.sceneType = 1;
    config.isOutputRGB = true;
    config.isUseHwBFrame = true;
    // Passing false is expected to leave the hardware encoder off.
    const auto param = TRVAVCoderUtil::videoParaCtxConfiguration(config, false);
    EXPECT_EQ(param->startBitrate, 500000);
    EXPECT_EQ(param->targetBitrate, 500000);
    EXPECT_EQ(param->maxBitrate, 500000);
    // Start, target and max take the configured 500000, while min is half of it (250000); gopSize
    // is twice the 20 fps, 40.
    EXPECT_EQ(param->minBitrate, 250000);
    EXPECT_EQ(param->maxFramerate, 20);
    EXPECT_EQ(param->gopSize, 40);
    EXPECT_TRUE(param->videoSceneTypeFluency);
    // isOutputRGB set to true is expected to clear isYUV.
    EXPECT_FALSE(param->isYUV);
    EXPECT_TRUE(param->isUseHwBFrame);
    EXPECT_FALSE(param->isUseHwEncoder);
}

TEST(TRVAVCoderUtil, EngineVideoContextFromTheBufferPixelFormat) {
    struct Case {
        OSType format;
        int32_t fmt;
        bool stride0, stride1;
    };
    // Bi-planar 4:2:0 formats expect both plane strides, the packed 32-bit formats only the first,
    // and the three-plane format neither, with fmt 0.
    const Case cases[] = {
        {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 0, true, true},
        {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 0, true, true},
        {kCVPixelFormatType_32BGRA, 3, true, false},
        {kCVPixelFormatType_32ARGB, 4, true, false},
        {kCVPixelFormatType_420YpCbCr8Planar, 0, false, false},
    };
    TRVVideoEncodeParam param;
    param.width = 360;
    param.height = 640;
    param.maxBitrate = 700000;
    param.maxFramerate = 15;
    param.isUseHwEncoder = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        CVPixelBufferRef pixels;
        // The buffer is 64x48, yet the context must take its sizes from param (360x640) and not
        // from the image.
        ASSERT_EQ(CVPixelBufferCreate(64, 48, c.format, nullptr, &pixels), kCVReturnSuccess);
        CMSampleBufferRef sample;
        CMVideoFormatDescriptionRef description;
        ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(pixels, &description), noErr);
        CMSampleTimingInfo timing{};
        ASSERT_EQ(CMSampleBufferCreateReadyWithImageBuffer(pixels, description, &timing, &sample), noErr);
        SVideoParamContext ctx;
        // A sentinel in a field the conversion leaves alone; it must still read 77 afterwards.
        ctx.spare0 = 77;  // fields not named keep their value
        // Scene fluency 1 expects encodeMode 1 and fluency 0 expects 2; the loop ends with fluency
        // 0 applied.
        for (int sceneFluency : {1, 0}) {
            param.videoSceneTypeFluency = sceneFluency;
            TRVAVCoderUtil::SampleBufferToVideoParamContext(sample, &ctx, param);
            EXPECT_EQ(ctx.encodeMode, sceneFluency ? 1 : 2);
        }
        EXPECT_EQ(ctx.fmt, c.fmt);
        // The expected first stride comes from plane 0 for planar buffers and from the whole row
        // otherwise.
        EXPECT_EQ(ctx.linesize0, c.stride0 ? static_cast<int32_t>(CVPixelBufferIsPlanar(pixels)
                                                                       ? CVPixelBufferGetBytesPerRowOfPlane(pixels, 0)
                                                                       : CVPixelBufferGetBytesPerRow(pixels))
                                           : 0);
        EXPECT_EQ(ctx.linesize1, c.stride1 ? static_cast<int32_t>(CVPixelBufferGetBytesPerRowOfPlane(pixels, 1)) : 0);
        // Where a first stride is expected, it must also be positive, not merely equal.
        EXPECT_GT(c.stride0 ? ctx.linesize0 : 1, 0);
        EXPECT_EQ(ctx.width, 360);
        EXPECT_EQ(ctx.height, 640);
        EXPECT_EQ(ctx.encodeWidth, 360);
        EXPECT_EQ(ctx.encodeHeight, 640);
        EXPECT_EQ(ctx.bitrate, 700000);
        EXPECT_EQ(ctx.framerate, 15);
        EXPECT_EQ(ctx.cameraid, 0);
        EXPECT_TRUE(ctx.isHwEncoder);
        EXPECT_EQ(ctx.spare0, 77);
    }
}

TEST(TRVAVCoderUtil, AudioParametersAndEngineContext) {
    auto config = QZAudioParaCtxConfiguration::defaultAudioConfiguration();
    // Passing true is expected to turn the hardware encoder on; the other values come from the
    // default audio configuration.
    const auto param = TRVAVCoderUtil::audioParaCtxConfiguration(*config, true);
    EXPECT_EQ(param->samplerate, 44100);
    EXPECT_EQ(param->numOfChannels, 1);
    EXPECT_EQ(param->frameSize, 2048);
    EXPECT_EQ(param->bitrate, 64000);
    EXPECT_TRUE(param->isUseHwEncoder);

    SAudioParamContext ctx;
    ctx.nb_samples = 1024;
    ctx.sample_fmt = 1;
    // Sample rate, channels and bit rate are copied in, while the nb_samples and sample_fmt set
    // beforehand must survive.
    TRVAVCoderUtil::audioEncodeParamToAudioParamCtx(&ctx, *param);
    EXPECT_EQ(ctx.sample_rate, 44100);
    EXPECT_EQ(ctx.channels, 1);
    EXPECT_EQ(ctx.bitrate, 64000);
    EXPECT_EQ(ctx.nb_samples, 1024);
    EXPECT_EQ(ctx.sample_fmt, 1);
}

}  // namespace
