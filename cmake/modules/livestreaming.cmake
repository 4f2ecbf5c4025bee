# librtmp's own objects (see cmake/Dependencies.cmake), private to the library.
trv_module(rtmp OBJECTS ${TRV_RTMP_OBJECTS} DEPS PkgConfig::RTMPDEPS)

# The push engine: FLV tags over RTMP, the FLV file muxer and the RTMP client steps that take the
# place of librtmp's (TRV_RTMP_REPLACED_STEPS): librtmp's copies of those are weak, so ours serve
# the library's callers too.
trv_module(livestreaming
  DIRS LiveStreaming/src
  DEPS trv_rtmp trv_liveqos trv_seigenerator trv_qzcommon_util trv_platform_dispatch trv_companion)
