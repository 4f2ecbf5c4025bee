#pragma once
// Domain of the causes where a peer broke its protocol or a limit of ours (code EPROTO; the
// description says what the peer did, e.g. "the server does not speak RTMP: its handshake answered
// version 72, not 3").
inline constexpr const char* TRVProtocolErrorDomain = "TRVProtocolErrorDomain";
