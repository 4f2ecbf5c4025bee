# All third-party libraries, found once; modules link the imported targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# The library's dependencies, each as <CMake package or pkg-config prefix>:<pkg-config modules>. The
# installed CMake package and pkg-config file are written from these tables: a new dependency goes here.
set(TRV_CMAKE_DEPENDENCIES
  "spdlog:spdlog" "nlohmann_json:nlohmann_json" "ZLIB:zlib" "SQLite3:sqlite3" "CURL:libcurl" "OpenSSL:openssl"
  "PNG:libpng" "JPEG:libjpeg")
set(TRV_PKG_DEPENDENCIES
  "RTMP:librtmp"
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
