# The push engine: FLV tags over RTMP, the FLV file muxer and the RTMP client steps that take the
# place of librtmp's (RTMP_SendPacket, RTMP_ConnectStream). The library calls those two through
# its exported symbols, so a program linking the engine exports ours for the library to bind to.
trv_module(livestreaming
  DIRS LiveStreaming/src
  DEPS PkgConfig::RTMP trv_liveqos trv_seigenerator trv_qzcommon_util trv_platform_dispatch trv_companion)
target_link_options(trv_livestreaming INTERFACE
  "LINKER:--export-dynamic-symbol=RTMP_SendPacket"
  "LINKER:--export-dynamic-symbol=RTMP_ConnectStream")
