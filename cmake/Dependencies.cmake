# All third-party libraries, found once; modules link the imported targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# The library's dependencies, each as <CMake package or pkg-config prefix>:<pkg-config modules>. The
# installed CMake package and pkg-config file are written from these tables: a new dependency goes here.
set(TRV_CMAKE_DEPENDENCIES
  "spdlog:spdlog" "nlohmann_json:nlohmann_json" "ZLIB:zlib" "SQLite3:sqlite3" "CURL:libcurl" "OpenSSL:openssl"
  "PNG:libpng" "JPEG:libjpeg")
set(TRV_PKG_DEPENDENCIES
  "RTMPDEPS:gnutls nettle hogweed gmp zlib"
  "NETTLE:nettle"
  "OPENH264:openh264"
  "X264:x264"
  "FFMPEG:libavformat libavcodec libavutil libswresample libswscale"
  "PULSE:libpulse libpulse-simple"
  "WEBRTC_APM:webrtc-audio-processing"
  "AVDEVICE:libavdevice libavformat libavcodec libavutil libswscale"
  "EGL:egl"
  "GLES:glesv2")
foreach(dep IN LISTS TRV_CMAKE_DEPENDENCIES)
  string(REGEX REPLACE ":.*" "" package "${dep}")
  find_package(${package} REQUIRED)
endforeach()
foreach(dep IN LISTS TRV_PKG_DEPENDENCIES)
  string(REGEX REPLACE ":.*" "" prefix "${dep}")
  string(REGEX REPLACE "^[^:]*:" "" modules "${dep}")
  separate_arguments(modules)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${modules})
endforeach()

# libyuv ships no pkg-config file on Debian.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
# Imported (not built) so that exported modules name it and the package config re-creates it.
add_library(TRV::libyuv UNKNOWN IMPORTED GLOBAL)
set_target_properties(TRV::libyuv PROPERTIES IMPORTED_LOCATION ${LIBYUV_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${LIBYUV_INCLUDE_DIR})

if(TRV_BUILD_TESTS OR TRV_BUILD_BENCH)
  find_package(GTest REQUIRED)
  # Debian's cpp-httplib is a compiled library whose header layout follows its build flags:
  # take it with the flags of its pkg-config file.
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  add_library(httplib::httplib ALIAS PkgConfig::CPPHTTPLIB)
endif()
if(TRV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# librtmp is linked into the library privately: the objects of Debian's archive become the module
# trv_rtmp, with the steps this system replaces made weak, so that our definitions take their place
# for the library's own callers inside our code alone. No other user of librtmp in the same process
# binds to them, and the library exports none of librtmp's names.
set(TRV_RTMP_REPLACED_STEPS RTMP_SendPacket RTMP_ConnectStream RTMPSockBuf_Fill RTMPPacket_Alloc)
pkg_get_variable(TRV_RTMP_LIBDIR librtmp libdir)
find_file(TRV_LIBRTMP_ARCHIVE librtmp.a PATHS ${TRV_RTMP_LIBDIR} NO_DEFAULT_PATH REQUIRED)
find_program(TRV_OBJCOPY NAMES objcopy REQUIRED)
set(TRV_RTMP_OBJECT_DIR ${PROJECT_BINARY_DIR}/librtmp-objects)
file(REMOVE_RECURSE ${TRV_RTMP_OBJECT_DIR})
file(MAKE_DIRECTORY ${TRV_RTMP_OBJECT_DIR})
execute_process(COMMAND ${CMAKE_AR} x ${TRV_LIBRTMP_ARCHIVE} WORKING_DIRECTORY ${TRV_RTMP_OBJECT_DIR}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${TRV_LIBRTMP_ARCHIVE}")
endif()
file(GLOB TRV_RTMP_OBJECTS ${TRV_RTMP_OBJECT_DIR}/*.o)
set(weaken "")
foreach(step IN LISTS TRV_RTMP_REPLACED_STEPS)
  list(APPEND weaken --weaken-symbol=${step})
endforeach()
foreach(o IN LISTS TRV_RTMP_OBJECTS)
  execute_process(COMMAND ${TRV_OBJCOPY} ${weaken} ${o} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot weaken the replaced steps in ${o}")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TRV_LIBRTMP_ARCHIVE})
