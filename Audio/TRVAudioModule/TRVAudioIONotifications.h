/*
 * Six string constants, one each for the capture and the playback object being initialised,
 * released, or failing to initialise. Each constant's value is its own name spelled out, so
 * senders and observers only have to agree on the constant.
 */
#pragma once
// Process-wide notifications of the capture and playback I/O objects' construction and release.

inline constexpr const char* kTRVAudioCaptureInitNotificationName = "kTRVAudioCaptureInitNotificationName";
inline constexpr const char* kTRVAudioCaptureUnInitNotificationName = "kTRVAudioCaptureUnInitNotificationName";
inline constexpr const char* kTRVAudioCaptureInitFailedNotificationName = "kTRVAudioCaptureInitFailedNotificationName";
inline constexpr const char* kTRVAudioPlaybackInitNotificationName = "kTRVAudioPlaybackInitNotificationName";
inline constexpr const char* kTRVAudioPlaybackUnInitNotificationName = "kTRVAudioPlaybackUnInitNotificationName";
inline constexpr const char* kTRVAudioPlaybackInitFailedNotificationName = "kTRVAudioPlaybackInitFailedNotificationName";
