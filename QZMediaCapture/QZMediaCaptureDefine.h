#pragma once
// Names of the notifications the push library posts, exported for the application.

// A push went live (main queue, no object).
inline constexpr const char* QZ_LiveStreaming_Started = "QZLiveStreamingStarted";
// A live push was released (main queue, the capture object as object).
inline constexpr const char* QZ_LiveStreaming_Finished = "QZLiveStreamingFinished";
// The sender gave up on the server (main queue, the send manager as object).
inline constexpr const char* QZ_LiveStreaming_Bad = "QZLiveStreamingBad";
// A speed test started and ended (the capture object as object).
inline constexpr const char* QZ_LiveStreaming_SpeedStart = "QZ_LiveStreaming_SpeedStart";
inline constexpr const char* QZ_LiveStreaming_SpeedStop = "QZ_LiveStreaming_SpeedStop";
