#pragma once
// Hardware H.264 encoder on the platform's compression session. Captured sample buffers go in
// with their pipeline timestamps; every access unit comes out in Annex B form (SPS and PPS before
// key frames) as a TRVVideoFrame on the session's own thread. The session is rebuilt after six
// ordinary failures, after a fatal session error and on the return to the foreground; an error
// reaches the delegate only when such a rebuild fails.
//
// Threads: every use of the session (creation, properties, submission, completion, teardown)
// runs on the serial queue "com.zembrix.trv.videoToolbox", so it is never torn down or rebuilt
// while another thread is in it. The output callback never waits for that queue: a fatal error
// seen there hands the rebuild over to it.
//
// Timestamps: a frame's timestamp is its decode time; with B-frames the first decode times fall
// before the first presentation time, so decode and presentation times are shifted together by
// the least offset that keeps decode times at or above zero and never going backwards, also across
// session rebuilds within a push. A new push (resetOutputClock) starts from its own stamps again.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/NSNotificationCenter.h"
#include "Platform/VideoToolbox/VideoToolbox.h"
#include "TRVAVCoder/TRVVideoCoder/TRVVideoOriginEncoder.h"

class TRVVideoHWEncoder : public TRVVideoOriginEncoder, public std::enable_shared_from_this<TRVVideoHWEncoder> {
public:
    // Null when no compression session can be made.
    static std::shared_ptr<TRVVideoHWEncoder> initWithVideoParaCtx(std::shared_ptr<TRVVideoEncodeParam> param);
    ~TRVVideoHWEncoder() override;

    void encodeSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timeStamp) override;
    void setVideoRate(uint32_t bitrate, uint32_t framerate) override;
    void nextFrameForceIFrame() override;
    bool resetCompressionSession() override;
    void resetOutputClock() override;

    void destroyCompressionSession();
    void configureCompressionSession();
    void setEncoderBitrateBps(uint32_t bitrate);
    void setEncoderFramerate(uint32_t framerate);
    void stopEncoder();
    void onEncodeError();
    void stopOrErrorOrEnterForegroundReSetCompressionSession();
    void willEnterBackground(const NSNotification& notification);
    void willEnterForeground(const NSNotification& notification);

    void setVTSessionProperty(const VTCompressionSessionRef& session, const char* key, int32_t value);
    void setVTSessionProperty(const VTCompressionSessionRef& session, const char* key, bool value);
    void setVTSessionProperty(const VTCompressionSessionRef& session, const char* key, const std::string& value);
    void setVTSessionProperty(const VTCompressionSessionRef& session, const char* key, const char* value) {
        setVTSessionProperty(session, key, std::string(value));
    }
    void setVTSessionProperty(const VTCompressionSessionRef& session, const char* key,
                              const VTPropertyValueArray& value);
    static CFPropertyDictionary createCFDictionaryWithKeys(const char* const keys[], const CFPropertyValue values[],
                                                           size_t size);

    void logOut(const std::string& line);
    // Lines of the output callback's own read failures, filed in the system log.
    static void logToOut(const std::string& line);

    VTCompressionSessionRef compressionSession() const;
    bool isStopEncoder() const { return isStopEncoder_.load(); }
    bool isBackGround() const { return isBackGround_.load(); }

private:
    explicit TRVVideoHWEncoder(std::shared_ptr<TRVVideoEncodeParam> param);

    static void outputCallback(void* outputCallbackRefCon, void* sourceFrameRefCon, OSStatus status,
                               VTEncodeInfoFlags infoFlags, CMSampleBufferRef sampleBuffer);
    void handleOutput(uint64_t generation, OSStatus status, VTEncodeInfoFlags infoFlags,
                      const CMSampleBufferRef& sampleBuffer);
    // Annex B bytes of the sample (parameter sets first on a key frame); false on a read failure.
    bool annexB(const CMSampleBufferRef& sampleBuffer, bool keyFrame, std::vector<uint8_t>* out);
    // Runs on the session queue (inline when already there).
    void onSessionQueue(const dispatch_block_t& block);
    bool resetOnQueue();
    void destroyOnQueue();
    void completeAndRebuildOnQueue();
    void submit(const CMSampleBufferRef& sampleBuffer, uint64_t timeStamp);

    VTCompressionSessionRef compressionSession_;
    mutable std::mutex compressionSessionLocker_;  // guards compressionSession_ (set and read)
    std::atomic<bool> isBackGround_{false};
    std::atomic<bool> isStopEncoder_{false};
    std::atomic<bool> rebuildPending_{false};
    dispatch_queue_t queue_;
    int64_t bitrate_ = 0;    // session queue only
    int64_t frameRate_ = 0;  // session queue only
    std::atomic<bool> forceKeyframe_{true};
    std::atomic<uint64_t> generation_{0};  // of the current session, travels with each frame
    // First generation of the current push: older output does not carry its clock over.
    std::atomic<uint64_t> clockGeneration_{0};

    // Output thread only: keeps decode times non-negative and monotonic.
    uint64_t outputGeneration_ = 0;
    bool haveOutput_ = false;
    int64_t lastDecodeMs_ = 0;
    int64_t timeOffsetMs_ = 0;

    std::vector<NSNotificationObserverToken> observers_;
};
