cmake_minimum_required(VERSION 3.22)
project(TRVConsumer LANGUAGES CXX)
# No C++ standard set here: the library's target brings C++20 with it.
set(TRV_WANTED_VERSION 3.3 CACHE STRING "version asked of find_package")
find_package(TRVLiveStreaming ${TRV_WANTED_VERSION} REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE TRV::TRVLiveStreaming)
# The library's headers are the application's to compile: they must not warn.
target_compile_options(consumer PRIVATE -Wall -Wextra -Werror)
