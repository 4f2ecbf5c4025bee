#pragma once
// Audio events the capture object passes on to the application. Every method is optional and is
// called on the thread of the component that reports the event.

class QZAudioCaptureDelegate {
public:
    virtual ~QZAudioCaptureDelegate() = default;
    // No audio was captured for 20 seconds in a row; the capture has been reset (main queue).
    virtual void QZavAudioSession_20s_NoData() {}
    virtual void QZavAudioSessionInterruptionBegan() {}
    virtual void QZavAudioSessionInterruptionEnded() {}
    // A background-music file that is not looped has played to its end.
    virtual void QZavAudioSession_AudioFile_EOF() {}
};
