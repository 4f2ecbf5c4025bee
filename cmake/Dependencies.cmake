# All third-party libraries, found once; modules link the imported targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)

pkg_check_modules(RTMP REQUIRED IMPORTED_TARGET librtmp)
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample libswscale)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
pkg_check_modules(AVDEVICE REQUIRED IMPORTED_TARGET libavdevice libavformat libavcodec libavutil libswscale)
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(GLES REQUIRED IMPORTED_TARGET glesv2)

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
