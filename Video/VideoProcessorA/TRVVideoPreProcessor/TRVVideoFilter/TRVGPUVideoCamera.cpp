/*
 * Receives camera sample buffers and turns each one into a frame for the image graph.
 * processVideoSampleBuffer admits one frame at a time through a semaphore and queues processFrame.
 * processFrame picks a colour matrix from the buffer's range and YCbCr attachment, lets an
 * optional frame handler take the frame, and otherwise uploads it. The upload is either BGRA
 * bytes, or luminance and chrominance textures that a sole planar reader takes directly or that
 * are converted to RGB here. Framebuffers are handed to the targets and then unlocked, and an
 * optional benchmark times frames after the first five.
 */
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVVideoFilter/TRVGPUVideoCamera.h"

#include <libyuv/convert_argb.h>

#include <chrono>
#include <string>

#include "ImageGraph/IGContext.h"
#include "ImageGraph/IGFilter.h"
#include "ImageGraph/IGFramebufferCache.h"
#include "Video/VideoProcessorA/TRVVideoPreProcessor/TRVGPUImageToZembrix.h"

// Each array is a column-major mat3, as glUniformMatrix3fv reads it with transpose false. Entries
// 0-2 are the Y column, 3-5 the Cb column and 6-8 the Cr column, so for video range red = 1.164 y
// + 1.596 cr.
const float kTRVZembrixColorConversion601Default[9] = {1.164f, 1.164f, 1.164f, 0.0f, -0.392f,
                                                       2.017f, 1.596f, -0.813f, 0.0f};
const float kTRVZembrixColorConversion601FullRangeDefault[9] = {1.0f, 1.0f, 1.0f, 0.0f, -0.343f,
                                                                1.765f, 1.4f, -0.711f, 0.0f};
const float kTRVZembrixColorConversion709Default[9] = {1.164f, 1.164f, 1.164f, 0.0f, -0.213f,
                                                       2.112f, 1.793f, -0.533f, 0.0f};
const float kTRVZembrixColorConversion709FullRangeDefault[9] = {1.0f, 1.0f, 1.0f, 0.0f, -0.1873f,
                                                                1.8556f, 1.5748f, -0.4681f, 0.0f};
// Only the pointer is kept, so a matrix passed to a setter below must stay alive while frames are
// converted. The 709 full-range matrix has no setter; processFrame uses its array directly.
const float* kTRVZembrixColorConversion601 = kTRVZembrixColorConversion601Default;
const float* kTRVZembrixColorConversion601FullRange = kTRVZembrixColorConversion601FullRangeDefault;
const float* kTRVZembrixColorConversion709 = kTRVZembrixColorConversion709Default;

void setTRVZembrixColorConversion601(const float* matrix) { kTRVZembrixColorConversion601 = matrix; }
void setTRVZembrixColorConversion601FullRange(const float* matrix) { kTRVZembrixColorConversion601FullRange = matrix; }
void setTRVZembrixColorConversion709(const float* matrix) { kTRVZembrixColorConversion709 = matrix; }

const char* const kTRVYUVConversionDeclarations = R"(uniform sampler2D luminanceTexture;
uniform sampler2D chrominanceTexture;
uniform mediump mat3 colorConversionMatrix;
)";

namespace {

// The statements declare yuv and rgb, so a shader that includes them must not declare those names.
// It must also declare the uniforms in kTRVYUVConversionDeclarations.
std::string statementsReading(const char* luminance, const char* chrominance) {
    return std::string(R"(
    mediump vec3 yuv;
    lowp vec3 rgb;
    yuv.x = )") + luminance + R"(;
    yuv.yz = )" + chrominance + R"( - vec2(0.5, 0.5);
    rgb = colorConversionMatrix * yuv;
)";
}

}  // namespace

// Both ranges centre chrominance by subtracting 0.5, reading it from red and alpha, where a
// luminance-alpha texture keeps its two bytes. Video range also removes the luma offset: luma byte
// 235 gives (235 - 16) / 255 ≈ 0.859, which the 1.164 column brings to about 1.0.
std::string TRVYUVConversionStatements(bool fullRange) {
    return fullRange ? statementsReading("texture2D(luminanceTexture, textureCoordinate).r",
                                         "texture2D(chrominanceTexture, textureCoordinate).ra")
                     : statementsReading("texture2D(luminanceTexture, textureCoordinate).r - (16.0 / 255.0)",
                                         "texture2D(chrominanceTexture, textureCoordinate).ra");
}

namespace {

// The conversion shader with its luminance and chrominance reads.
std::string conversionShader(const std::string& statements) {
    return std::string(R"(
varying highp vec2 textureCoordinate;
)") + kTRVYUVConversionDeclarations +
           "void main() {" + statements + R"(
    gl_FragColor = vec4(rgb, 1.0);
}
)";
}

// Index 0 is full range and 1 is video range, both reading chrominance from red and alpha; 2 reads
// it from red and green. kind must be 0, 1 or 2.
const std::string& shaderText(int kind) {
    static const std::string texts[] = {
        conversionShader(TRVYUVConversionStatements(true)),
        conversionShader(TRVYUVConversionStatements(false)),
        conversionShader(statementsReading("texture2D(luminanceTexture, textureCoordinate).r",
                                           "texture2D(chrominanceTexture, textureCoordinate).rg")),
    };
    return texts[kind];
}

}  // namespace

// The pointers refer to function-local static strings, which live until the program exits.
const char* const kZembrixTRVYUVFullRangeConversionForLAFragmentShaderString = shaderText(0).c_str();
const char* const kZembrixTRVYUVVideoRangeConversionForLAFragmentShaderString = shaderText(1).c_str();
const char* const kkZembrixYUVVideoRangeConversionForRGFragmentShaderString = shaderText(2).c_str();

namespace {

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TRVGPUVideoCamera::TRVGPUVideoCamera(long mode) : frameRenderingSemaphore_(dispatch_semaphore_create(1)) {
    // Mode 1 means full-range YUV, 2 means video-range YUV, and anything else means BGRA.
    // processFrame later resets captureAsYUV_ from each frame's own format.
    captureAsYUV_ = mode == 1 || mode == 2;
    isFullYUVRange_ = mode == 1;
}

void TRVGPUVideoCamera::prepareConversionProgram() {
    runSynchronouslyOnVideoProcessingQueue([&] {
        if (!captureAsYUV_) return;
        // Links the program for the configured range before frames arrive. A link that fails is
        // cached and not retried.
        conversionProgram(isFullYUVRange_);
        // A sole reader that converts frames itself compiles its program for this range too.
        const auto targets = this->targets();
        if (targets.size() != 1) return;
        if (auto* planar = dynamic_cast<IGPlanarInput*>(targets[0].first.get())) planar->takesPlanarFrames(isFullYUVRange_);
    });
}

TRVGPUVideoCamera::~TRVGPUVideoCamera() = default;

void TRVGPUVideoCamera::setLogOutToConsole(std::function<void(const std::string&)> block) {
    // Assigned on the processing queue, where log reads it, so the change does not race a frame
    // being processed.
    runSynchronouslyOnVideoProcessingQueue([&] { logOutToConsole_ = std::move(block); });
}

void TRVGPUVideoCamera::setFrameHandler(FrameHandler handler) {
    runSynchronouslyOnVideoProcessingQueue([&] { frameHandler_ = std::move(handler); });
}

void TRVGPUVideoCamera::log(const std::string& line) {
    if (logOutToConsole_) logOutToConsole_(line);
}

std::shared_ptr<IGProgram> TRVGPUVideoCamera::conversionProgram(bool fullRange) {
    // The slot keeps the program after its first link attempt, whether or not it linked. A failed
    // link returns null now and on every later call, without relinking.
    auto& slot = fullRange ? fullRangeProgram_ : videoRangeProgram_;
    if (slot) return slot->initialized() ? slot : nullptr;
    auto& context = IGContext::sharedImageProcessingContext();
    context.useAsCurrentContext();
    auto program = context.programForShaders(kIGVertexShaderString,
                                             fullRange ? kZembrixTRVYUVFullRangeConversionForLAFragmentShaderString
                                                       : kZembrixTRVYUVVideoRangeConversionForLAFragmentShaderString);
    TRVGPUImageToZembrix::linkProgram(*program, [this](const std::string& line) { log(line); });
    slot = program;
    return program->initialized() ? program : nullptr;
}

void TRVGPUVideoCamera::addTarget(const IGInputPtr& target, int textureIndex) {
    IGOutput::addTarget(target, textureIndex);
    // Each new target starts with no rotation, and every delivery sets no rotation again.
    if (target) runSynchronouslyOnVideoProcessingQueue([&] { target->setInputRotation(kIGNoRotation, textureIndex); });
}

int TRVGPUVideoCamera::processVideoSampleBuffer(const CMSampleBufferRef& sampleBuffer,
                                                std::function<void()> completion) {
    // The semaphore starts at 1 and the wait does not block. A frame that arrives while the
    // previous one is still on the queue is therefore dropped: completion runs at once and -1 is
    // returned. A paused capture drops frames the same way.
    if (capturePaused_.load() || dispatch_semaphore_wait(frameRenderingSemaphore_, DISPATCH_TIME_NOW) != 0) {
        if (completion) completion();
        return -1;
    }
    // The queued block keeps the sample buffer (and the node) until the frame has left the graph.
    runAsynchronouslyOnVideoProcessingQueue([self = shared_from_this(), sampleBuffer, completion = std::move(completion)] {
        self->processFrame(sampleBuffer);
        // Signalled only after processFrame returns, which lets the next buffer in.
        dispatch_semaphore_signal(self->frameRenderingSemaphore_);
        if (completion) completion();
    });
    return 0;
}

void TRVGPUVideoCamera::processFrame(const CMSampleBufferRef& sampleBuffer) {
    const double started = nowSeconds();
    const CVImageBufferRef buffer = CMSampleBufferGetImageBuffer(sampleBuffer);
    if (!buffer) return;
    const OSType format = CVPixelBufferGetPixelFormatType(buffer);
    // Only the two bi-planar 4:2:0 formats count as YUV.
    const bool fullRangeFrame = format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    captureAsYUV_ = fullRangeFrame || format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;

    // The matrix and the shader follow the frame's own range: a video-range frame converted as
    // full range (or the reverse) comes out washed out or clipped.
    const auto matrix = CVBufferGetAttachment(buffer, kCVImageBufferYCbCrMatrixKey, nullptr);
    // Any string attachment other than the 601 value selects 709. No attachment, or a non-string
    // one, falls back to 601.
    const bool bt709 = matrix && std::holds_alternative<std::string>(*matrix) &&
                       std::get<std::string>(*matrix) != kCVImageBufferYCbCrMatrix_ITU_R_601_4;
    if (bt709) {
        preferredConversion_ = fullRangeFrame ? kTRVZembrixColorConversion709FullRangeDefault
                                              : kTRVZembrixColorConversion709;
    } else {
        preferredConversion_ = fullRangeFrame ? kTRVZembrixColorConversion601FullRange : kTRVZembrixColorConversion601;
    }

    const CMTime time = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    // A handler is asked only about frames with a numeric time. Returning true means it consumed
    // the frame, and nothing is uploaded.
    if (frameHandler_ && CMTIME_IS_NUMERIC(time) && frameHandler_(buffer, time, preferredConversion_)) {
        countFrame(started, false);
        return;
    }
    IGContext::sharedImageProcessingContext().useAsCurrentContext();
    // The planar path needs both fast texture upload and a bi-planar frame; otherwise the buffer's
    // bytes are uploaded as BGRA.
    if (!IGContext::supportsFastTextureUpload() || !captureAsYUV_) {
        uploadBGRA(buffer, time);
        countFrame(started, false);
    } else {
        uploadYUV(buffer, time, fullRangeFrame);
        // Only frames on the planar path log the running average.
        countFrame(started, true);
    }
}

void TRVGPUVideoCamera::uploadBGRA(const CVPixelBufferRef& buffer, CMTime time) {
    // The unlock at the end runs on every later path, including when no framebuffer is fetched.
    if (CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return;
    // The row length in pixels: row padding becomes part of the picture.
    const size_t bytesPerRow = CVPixelBufferGetBytesPerRow(buffer);
    const int width = static_cast<int>(bytesPerRow / 4);
    const int height = static_cast<int>(CVPixelBufferGetHeight(buffer));
    const auto* pixels = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    if (CVPixelBufferGetPixelFormatType(buffer) == kCVPixelFormatType_32ARGB && pixels) {
        // The texture takes B, G, R, A bytes: an A, R, G, B frame taken as they are would come
        // out with every channel in the wrong place.
        argbScratch_.resize(bytesPerRow * static_cast<size_t>(height));
        libyuv::BGRAToARGB(pixels, static_cast<int>(bytesPerRow), argbScratch_.data(), static_cast<int>(bytesPerRow),
                           width, height);
        pixels = argbScratch_.data();
    }
    IGTextureOptions options;
    options.internalFormat = GL_BGRA_EXT;
    options.format = GL_BGRA_EXT;
    outputFramebuffer_ = IGContext::sharedImageProcessingContext().framebufferCache().fetchFramebuffer(
        CGSize{static_cast<CGFloat>(width), static_cast<CGFloat>(height)}, options, true);
    if (outputFramebuffer_) {
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_BGRA_EXT, GL_UNSIGNED_BYTE, pixels);
        updateTargetsForVideoCameraUsingCacheTextureAtWidth(width, height, time);
    }
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
}

void TRVGPUVideoCamera::uploadYUV(const CVPixelBufferRef& buffer, CMTime time, bool fullRange) {
    // A buffer with no planes is left undelivered.
    if (CVPixelBufferGetPlaneCount(buffer) == 0) return;
    if (CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return;
    const int width = static_cast<int>(CVPixelBufferGetWidth(buffer));
    const int height = static_cast<int>(CVPixelBufferGetHeight(buffer));
    // These sizes are what convertYUVToRGBOutput uses for its framebuffer.
    if (width != imageBufferWidth_ || height != imageBufferHeight_) {
        imageBufferWidth_ = width;
        imageBufferHeight_ = height;
    }
    const auto& cache = IGContext::sharedImageProcessingContext().coreVideoTextureCache();
    CVOpenGLESTextureRef luminance;
    CVOpenGLESTextureRef chrominance;
    glActiveTexture(GL_TEXTURE4);
    // Plane 0 becomes a full-size one-channel luminance texture on unit 4. Plane 1 below becomes a
    // half-size luminance-alpha texture on unit 5, so 1280 x 720 gives 640 x 360 chroma, and an
    // odd width of 641 gives 320.
    CVReturn status = CVOpenGLESTextureCacheCreateTextureFromImage(
        cache, buffer, nullptr, GL_TEXTURE_2D, GL_LUMINANCE, width, height, GL_LUMINANCE, GL_UNSIGNED_BYTE, 0, &luminance);
    if (status != kCVReturnSuccess) log("Error at CVOpenGLESTextureCacheCreateTextureFromImage " + std::to_string(status));
    glActiveTexture(GL_TEXTURE5);
    status = CVOpenGLESTextureCacheCreateTextureFromImage(cache, buffer, nullptr, GL_TEXTURE_2D, GL_LUMINANCE_ALPHA,
                                                          width / 2, height / 2, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE,
                                                          1, &chrominance);
    if (status != kCVReturnSuccess) log("Error at CVOpenGLESTextureCacheCreateTextureFromImage " + std::to_string(status));
    auto program = conversionProgram(fullRange);
    // A frame with a missing texture or no program is not delivered.
    if (luminance && chrominance && program) {
        for (const auto& texture : {luminance, chrominance}) {
            glBindTexture(GL_TEXTURE_2D, CVOpenGLESTextureGetName(texture));
            // OpenGL ES 2 requires clamp-to-edge wrapping for non-power-of-two textures, and
            // camera frame sizes usually are not powers of two.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        const IGPlanarFrame planes{CVOpenGLESTextureGetName(luminance), CVOpenGLESTextureGetName(chrominance),
                                   preferredConversion_, fullRange,
                                   CGSize{static_cast<CGFloat>(width), static_cast<CGFloat>(height)}};
        // A sole planar reader draws straight from the planes, and the conversion pass is skipped.
        // Otherwise the planes are converted here and delivered as RGB.
        if (!deliverPlanes(planes, time)) {
            convertYUVToRGBOutput(*program, planes.luminance, planes.chrominance);
            updateTargetsForVideoCameraUsingCacheTextureAtWidth(width, height, time);
        }
    }
    CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
    // Releasing both textures and flushing lets the cache recycle what it made for this buffer.
    luminance.reset();
    chrominance.reset();
    CVOpenGLESTextureCacheFlush(cache, 0);
}

void TRVGPUVideoCamera::convertYUVToRGBOutput(const IGProgram& program, GLuint luminance, GLuint chrominance) {
    program.use();
    // Sized from imageBufferWidth_ and imageBufferHeight_, which uploadYUV set for this frame.
    outputFramebuffer_ = IGContext::sharedImageProcessingContext().framebufferCache().fetchFramebuffer(
        CGSize{static_cast<CGFloat>(imageBufferWidth_), static_cast<CGFloat>(imageBufferHeight_)},
        outputTextureOptions_, false);
    if (!outputFramebuffer_) return;
    outputFramebuffer_->activateFramebuffer();
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(GL_TEXTURE_2D, luminance);
    // Units 4 and 5 match the units uploadYUV created the textures on.
    glUniform1i(program.uniformIndex("luminanceTexture"), 4);
    glActiveTexture(GL_TEXTURE5);
    glBindTexture(GL_TEXTURE_2D, chrominance);
    glUniform1i(program.uniformIndex("chrominanceTexture"), 5);
    glUniformMatrix3fv(program.uniformIndex("colorConversionMatrix"), 1, GL_FALSE, preferredConversion_);
    const GLuint position = program.attributeIndex("position");
    const GLuint coordinate = program.attributeIndex("inputTextureCoordinate");
    glEnableVertexAttribArray(position);
    glEnableVertexAttribArray(coordinate);
    // A full-view quad drawn as a four-vertex triangle strip, with unrotated texture coordinates,
    // covers the output once.
    glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 0, IGFullViewVertices());
    glVertexAttribPointer(coordinate, 2, GL_FLOAT, GL_FALSE, 0, IGTextureCoordinatesForRotation(kIGNoRotation));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

bool TRVGPUVideoCamera::deliverPlanes(const IGPlanarFrame& planes, CMTime time) {
    // A frame without a numeric time is not handed over as planes, so it reaches the fallback,
    // which drops it.
    if (!CMTIME_IS_NUMERIC(time)) return false;
    // Only a sole reader may convert for itself: another would need the converted picture.
    const auto [target, index] = soleReader();
    if (!target) return false;
    auto* planar = dynamic_cast<IGPlanarInput*>(target.get());
    if (!planar || !planar->takesPlanarFrames(planes.fullRange)) return false;
    target->setInputRotation(kIGNoRotation, index);
    planar->newPlanarFrameReadyAtTime(planes, time, index);
    return true;
}

void TRVGPUVideoCamera::updateTargetsForVideoCameraUsingCacheTextureAtWidth(int width, int height, CMTime time) {
    const auto framebuffer = outputFramebuffer_;
    if (!framebuffer) return;
    if (!CMTIME_IS_NUMERIC(time)) {
        // Not delivered; the framebuffer goes back to the cache rather than waiting for a frame
        // that may never replace it.
        framebuffer->unlock();
        outputFramebuffer_.reset();
        ++undelivered_;
        return;
    }
    const auto targets = this->targets();
    const auto ignored = targetToIgnoreForUpdates_.lock();
    // Disabled targets get nothing. The ignored target still receives the rotation and the
    // framebuffer, but no size, no monochrome flag and no new-frame call.
    for (const auto& [target, index] : targets) {
        if (!target->enabled()) continue;
        target->setInputRotation(kIGNoRotation, index);
        if (target != ignored) {
            target->setInputSize(CGSize{static_cast<CGFloat>(width), static_cast<CGFloat>(height)}, index);
            // Monochrome input is reported only while the current frame's format is bi-planar and
            // the target asks for it.
            target->setCurrentlyReceivingMonochromeInput(target->wantsMonochromeInput() && captureAsYUV_);
        }
        target->setInputFramebuffer(framebuffer, index);
    }
    // Every target holds the framebuffer before the camera's own hold ends. Each target is told of
    // the frame only after every input is set.
    framebuffer->unlock();
    outputFramebuffer_.reset();
    for (const auto& [target, index] : targets) {
        if (target->enabled() && target != ignored) target->newFrameReadyAtTime(time, index);
    }
}

void TRVGPUVideoCamera::countFrame(double started, bool logAverage) {
    if (!runBenchmark) return;
    ++numberOfFramesCaptured_;
    // The first five frames are counted but not timed.
    if (numberOfFramesCaptured_ <= 5) return;
    const double frameTime = nowSeconds() - started;
    totalFrameTimeDuringCapture_ += frameTime;
    if (logAverage) {
        log("Average frame time : " + std::to_string(averageFrameDurationDuringCapture()) + " ms");
        log("Current frame time : " + std::to_string(frameTime * 1000.0) + " ms");
    }
}

double TRVGPUVideoCamera::averageFrameDurationDuringCapture() const {
    if (numberOfFramesCaptured_ <= 5) return 0;
    // Averages over the timed frames in milliseconds: after 8 frames with 0.03 s timed in total,
    // 0.03 / 3 * 1000 = 10 ms.
    return totalFrameTimeDuringCapture_ / static_cast<double>(numberOfFramesCaptured_ - 5) * 1000.0;
}

void TRVGPUVideoCamera::resetBenchmarkAverage() {
    // Resetting starts a new warm-up of five untimed frames.
    numberOfFramesCaptured_ = 0;
    totalFrameTimeDuringCapture_ = 0;
}
