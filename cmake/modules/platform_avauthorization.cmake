# Camera and microphone authorisation status (authorised unless a status was recorded).
trv_module(platform_avauthorization FILES Platform/AVFoundation/AVCaptureAuthorization.cpp)
