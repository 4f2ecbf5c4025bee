# trv_module(<name> DIRS <dir>... [RECURSE_DIRS <dir>...] [FILES <file>...] [DEPS <target>...])
# Builds the static library trv_<name> from the .cpp/.c files of the given folders
# (DIRS: that folder only, RECURSE_DIRS: with subfolders), explicit FILES and prebuilt OBJECTS
# (absolute paths).
# Include paths are relative to the repository root: #include "Platform/Dispatch/Dispatch.h".
set(TRV_ALL_MODULES "" CACHE INTERNAL "")

function(trv_module name)
  cmake_parse_arguments(M "" "" "DIRS;RECURSE_DIRS;FILES;OBJECTS;DEPS" ${ARGN})
  set(srcs "")
  foreach(d IN LISTS M_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${d}/*.cpp ${PROJECT_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  foreach(d IN LISTS M_RECURSE_DIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${d}/*.cpp ${PROJECT_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  foreach(f IN LISTS M_FILES)
    list(APPEND srcs ${PROJECT_SOURCE_DIR}/${f})
  endforeach()
  list(APPEND srcs ${M_OBJECTS})
  if(NOT srcs)
    message(FATAL_ERROR "module ${name} has no sources")
  endif()
  add_library(trv_${name} STATIC ${srcs})
  if(M_OBJECTS AND NOT (M_DIRS OR M_RECURSE_DIRS OR M_FILES))
    set_target_properties(trv_${name} PROPERTIES LINKER_LANGUAGE C)
  endif()
  target_compile_options(trv_${name} PRIVATE ${TRV_WARNINGS})
  target_include_directories(trv_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:include/TRVLiveStreaming>)
  target_link_libraries(trv_${name} PUBLIC ${M_DEPS} Threads::Threads)
  add_library(TRV::${name} ALIAS trv_${name})
  trv_unity(trv_${name})
  set(TRV_ALL_MODULES ${TRV_ALL_MODULES} trv_${name} CACHE INTERNAL "")
endfunction()

# The shared library made of every module archive: its dynamic symbols are the public API
# (cmake/TRVLiveStreaming.map). A static build makes one too for the tests that load it beside
# other libraries.
function(trv_shared_library target)
  file(WRITE ${PROJECT_BINARY_DIR}/TRVLiveStreamingShared.cpp "// The shared library is made of the module archives.\n")
  add_library(${target} SHARED ${PROJECT_BINARY_DIR}/TRVLiveStreamingShared.cpp)
  set(archives "")
  foreach(m IN LISTS TRV_ALL_MODULES)
    list(APPEND archives $<TARGET_FILE:${m}>)
  endforeach()
  # Every module whole, then the modules again for their own dependencies.
  target_link_libraries(${target}
    PRIVATE "-Wl,--whole-archive" ${archives} "-Wl,--no-whole-archive" ${TRV_ALL_MODULES})
  target_link_options(${target} PRIVATE
    "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/TRVLiveStreaming.map" "LINKER:--no-undefined")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/TRVLiveStreaming.map)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME TRVLiveStreaming
                        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/TRVLiveStreaming>)
endfunction()

# trv_header_closure(<out> <header>...): the given headers (paths from the repository root) and every
# header of the tree they include, directly or not, sorted. A change to any of them configures again.
function(trv_header_closure out)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${header})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${included})
        message(FATAL_ERROR "${header} includes ${included}, which is not a path from the repository root")
      endif()
      list(APPEND pending ${included})
    endforeach()
  endwhile()
  list(SORT seen)
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The headers an application gets: the umbrella header and what it includes, nothing else.
set(TRV_UMBRELLA_HEADER QZMediaCapture/TRVLiveStreaming.h)

# The whole library as one target, installed and exported for find_package(TRVLiveStreaming 3.3)
# and pkg-config. Static by default (an interface target over the module archives); with
# BUILD_SHARED_LIBS one shared library of every module whose dynamic symbols are the public API.
function(trv_finish_library)
  include(GNUInstallDirs)
  include(CMakePackageConfigHelpers)
  if(BUILD_SHARED_LIBS)
    trv_shared_library(TRVLiveStreaming)
    # The public headers need no third-party package.
    target_link_libraries(TRVLiveStreaming PUBLIC Threads::Threads)
    set(installed TRVLiveStreaming)
    set(pc_libs "-L\${libdir} -lTRVLiveStreaming")
    set(pc_requires "")
  else()
    add_library(TRVLiveStreaming INTERFACE)
    target_link_libraries(TRVLiveStreaming INTERFACE ${TRV_ALL_MODULES})
    set(installed TRVLiveStreaming ${TRV_ALL_MODULES})
    # The archives in any order (a group), then what they need.
    set(pc_libs "-L\${libdir} -Wl,--start-group")
    foreach(m IN LISTS TRV_ALL_MODULES)
      string(APPEND pc_libs " -l${m}")
    endforeach()
    string(APPEND pc_libs " -Wl,--end-group -lyuv -lpthread")
    set(pc_requires "")
    foreach(dep IN LISTS TRV_CMAKE_DEPENDENCIES TRV_PKG_DEPENDENCIES)
      string(REGEX REPLACE "^[^:]*:" "" modules "${dep}")
      string(APPEND pc_requires " ${modules}")
    endforeach()
    separate_arguments(pc_requires)
    list(REMOVE_DUPLICATES pc_requires)
    list(JOIN pc_requires " " pc_requires)
  endif()
  # Applications include headers written in C++20.
  target_compile_features(TRVLiveStreaming INTERFACE cxx_std_20)
  if(TRV_SANITIZE)
    # The archives are instrumented: whoever links them needs the sanitizer runtimes.
    target_link_options(TRVLiveStreaming INTERFACE -fsanitize=address,undefined)
    string(APPEND pc_libs " -fsanitize=address,undefined")
  endif()
  add_library(TRV::TRVLiveStreaming ALIAS TRVLiveStreaming)

  install(TARGETS ${installed} EXPORT TRVLiveStreamingTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  trv_header_closure(public_headers ${TRV_UMBRELLA_HEADER})
  foreach(header IN LISTS public_headers)
    get_filename_component(dir ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TRVLiveStreaming/${dir})
  endforeach()
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/TRVLiveStreaming)
  install(EXPORT TRVLiveStreamingTargets NAMESPACE TRV:: DESTINATION ${cmake_dir})

  # The package config re-creates the imported third-party targets the exported ones name: the
  # module archives name them all; a shared library, whose public headers need none, only Threads.
  set(config "include(CMakeFindDependencyMacro)\nfind_dependency(Threads)\n")
  if(NOT BUILD_SHARED_LIBS)
    foreach(dep IN LISTS TRV_CMAKE_DEPENDENCIES)
      string(REGEX REPLACE ":.*" "" package "${dep}")
      string(APPEND config "find_dependency(${package})\n")
    endforeach()
    string(APPEND config "find_dependency(PkgConfig)\n")
    foreach(dep IN LISTS TRV_PKG_DEPENDENCIES)
      string(REGEX REPLACE ":.*" "" prefix "${dep}")
      string(REGEX REPLACE "^[^:]*:" "" modules "${dep}")
      string(APPEND config "pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${modules})\n")
    endforeach()
    string(APPEND config
"find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
if(NOT TARGET TRV::libyuv)
  add_library(TRV::libyuv UNKNOWN IMPORTED)
  set_target_properties(TRV::libyuv PROPERTIES IMPORTED_LOCATION \${LIBYUV_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES \${LIBYUV_INCLUDE_DIR})
endif()
")
  endif()
  string(APPEND config "include(\${CMAKE_CURRENT_LIST_DIR}/TRVLiveStreamingTargets.cmake)\n")
  file(WRITE ${PROJECT_BINARY_DIR}/TRVLiveStreamingConfig.cmake "${config}")
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/TRVLiveStreamingConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/TRVLiveStreamingConfig.cmake
                ${PROJECT_BINARY_DIR}/TRVLiveStreamingConfigVersion.cmake DESTINATION ${cmake_dir})

  file(WRITE ${PROJECT_BINARY_DIR}/TRVLiveStreaming.pc.in
"prefix=@CMAKE_INSTALL_PREFIX@
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: TRVLiveStreaming
Description: Live-streaming push library (H.264 and AAC over RTMP)
Version: ${PROJECT_VERSION}
Requires: ${pc_requires}
Cflags: -std=c++20 -isystem \${includedir}/TRVLiveStreaming
Libs: ${pc_libs}
")
  # The prefix is the one given at install time (cmake --install --prefix).
  install(CODE "set(CMAKE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(${PROJECT_BINARY_DIR}/TRVLiveStreaming.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/TRVLiveStreaming.pc @ONLY)
file(INSTALL ${PROJECT_BINARY_DIR}/pkgconfig/TRVLiveStreaming.pc DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")")
endfunction()

# trv_test(<name> SOURCES <files>... DEPS <targets>... [FIXTURES <fixture>...] [LABELS ...] [LOCK <name>]
#          [PROCESSORS <n>])
# One GoogleTest binary test_<name>; each test case becomes a CTest test. Tests sharing a LOCK
# never run at the same time (pushes that measure frame rates must not compete with each other).
# PROCESSORS is the number of cores a case keeps busy (a push: capture, GL, encoder, sender):
# ctest -j counts it, so a small machine runs such a case beside nothing else (ctest caps it at -j).
# A suite is labelled "unit" unless LABELS says otherwise; the timing-bound end-to-end suites (those
# that push live media under the live_push lock) carry "e2e" and are left out when
# TRV_BUILD_E2E_TESTS is off.
# TIMING names cases (gtest filter patterns, "Suite.Case") whose outcome depends on the speed of the
# machine: they carry the label "timing" instead, so the ThreadSanitizer run (label unit), which
# runs everything several times slower, leaves them to the sanitizer suite.
function(trv_test name)
  cmake_parse_arguments(T "SERIAL;NO_LEAK_CHECK" "TIMEOUT;LOCK;PROCESSORS" "SOURCES;DEPS;FIXTURES;LABELS;TIMING" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # ThreadSanitizer runs several times slower; the helpers' event waits allow for it as well
  # (tests/support/EventWait.h).
  if(TRV_TSAN)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
  endif()
  if(NOT T_LABELS)
    if(T_LOCK STREQUAL "live_push")
      set(T_LABELS e2e)
    else()
      set(T_LABELS unit)
    endif()
  endif()
  if(NOT TRV_BUILD_E2E_TESTS AND "e2e" IN_LIST T_LABELS)
    return()
  endif()
  # A suite silently left out would pass CI without running: a missing source stops the configure.
  foreach(src IN LISTS T_SOURCES)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "test_${name}: source ${src} does not exist")
    endif()
  endforeach()
  add_executable(test_${name} ${T_SOURCES})
  target_compile_options(test_${name} PRIVATE ${TRV_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  trv_unity(test_${name})
  # Mesa's software rasteriser keeps a few allocations on its own worker threads past exit;
  # they are the driver's, not ours. The leak check does not follow __tls_get_addr: with it, this
  # compiler's LeakSanitizer records a dynamic TLS block from a stale slot and faults
  # reading it at exit ("Tracer caught signal 11", seen on two cores). The test programs link the
  # library statically: its thread-local data is static TLS, which the check still scans.
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp:intercept_tls_get_addr=0")
  if(T_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  # Under ThreadSanitizer the rate checks step aside (tests/support/WallClock.h), and the pushes
  # that held the live_push lock and ran alone only for them run side by side.
  if(TRV_TSAN AND T_LOCK STREQUAL "live_push")
    set(T_LOCK "")
    set(T_SERIAL FALSE)
  endif()
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_LOCK}")
  endif()
  if(T_PROCESSORS)
    list(APPEND props PROCESSORS ${T_PROCESSORS})
  endif()
  # Suites that measure rates against the wall clock run alone.
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # LeakSanitizer's tracer can crash at exit while Mesa's worker threads end (seen on a loaded
  # machine in the GL processing suite); such a suite runs without the exit leak check.
  if(T_NO_LEAK_CHECK)
    list(APPEND props ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0")
  endif()
  if(T_TIMING)
    list(JOIN T_TIMING ":" timing)
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "-${timing}"
                         TEST_PREFIX "${name}." PROPERTIES ${props} LABELS "${T_LABELS}")
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "${timing}"
                         TEST_PREFIX "${name}." PROPERTIES ${props} LABELS timing)
  else()
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         TEST_PREFIX "${name}." PROPERTIES ${props} LABELS "${T_LABELS}")
  endif()
endfunction()
