# Build-speed settings shared by every target.
#
# Precompiled headers: the standard library, nlohmann/json, fmt and (for
# tests) GoogleTest are parsed once into a precompiled header per kind of
# target and reused by every module, test and benchmark, instead of being
# parsed again in each of the several hundred sources. MQ_PCH=OFF builds
# without them (every source must still include what it uses; a build with
# MQ_PCH=OFF checks that).
option(MQ_PCH "Use precompiled headers for the common headers" ON)

set(MQ_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint>
  <cstdlib> <cstring> <expected> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <set> <sstream> <stop_token> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# Test code (test programs, their support libraries and the test kind's
# precompiled header) is compiled without UBSan's null and alignment checks,
# which instrument every member access and cost a fifth of a test unit's
# compile time; the product's own code keeps every check, and AddressSanitizer
# still stops a null access in a test.
set(MQ_TEST_SANITIZE_TRIM "")
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND MQ_SANITIZE)
  set(MQ_TEST_SANITIZE_TRIM -fno-sanitize=null,alignment)
endif()

if(MQ_PCH)
  add_compile_options(-Winvalid-pch)
  # One carrier per kind of target: libraries and programs are compiled with
  # different position-independence flags (-fPIC, -fPIE), and a precompiled
  # header is only used by sources compiled like it. Reuse also needs the same
  # compile flags otherwise, which every target here shares (the global
  # options of the top CMakeLists.txt).
  file(WRITE ${CMAKE_BINARY_DIR}/mq_pch_stub.cpp "// precompiled header carrier\n")
  file(WRITE ${CMAKE_BINARY_DIR}/mq_pch_main.cpp "// precompiled header carrier\nint main() { return 0; }\n")
  foreach(kind src test)
    set(headers ${MQ_PCH_HEADERS})
    set(libs fmt::fmt nlohmann_json::nlohmann_json)
    if(kind STREQUAL "test")
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
      list(APPEND libs GTest::gtest GTest::gmock)
    endif()
    add_library(mq_pch_${kind} STATIC ${CMAKE_BINARY_DIR}/mq_pch_stub.cpp)
    add_executable(mq_pch_${kind}_exe ${CMAKE_BINARY_DIR}/mq_pch_main.cpp)
    foreach(carrier mq_pch_${kind} mq_pch_${kind}_exe)
      target_link_libraries(${carrier} PRIVATE ${libs})
      target_precompile_headers(${carrier} PRIVATE ${headers})
      if(kind STREQUAL "test" AND MQ_TEST_SANITIZE_TRIM)
        target_compile_options(${carrier} PRIVATE ${MQ_TEST_SANITIZE_TRIM})
      endif()
    endforeach()
  endforeach()
endif()

# mq_use_pch(<target> src|test)
function(mq_use_pch target kind)
  if(kind STREQUAL "test" AND MQ_TEST_SANITIZE_TRIM)
    target_compile_options(${target} PRIVATE ${MQ_TEST_SANITIZE_TRIM})
  endif()
  if(MQ_PCH)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} REUSE_FROM mq_pch_${kind}_exe)
    else()
      target_precompile_headers(${target} REUSE_FROM mq_pch_${kind})
    endif()
    # The headers the precompiled header holds must be found the same way.
    target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  endif()
endfunction()

# mq_module(<name> SOURCES ... [DEPS ...])
#   Builds the static library mq_<name> from src/<name>; headers are included
#   as "<name>/file.h" from the src folder.
function(mq_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(mq_${name} STATIC ${M_SOURCES})
  target_include_directories(mq_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(mq_${name} PUBLIC ${M_DEPS})
  mq_use_pch(mq_${name} src)
endfunction()

# mq_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [LOCK <resource>])
#   A GoogleTest executable; each of its test suites becomes a CTest test
#   (all the suite's cases in one process), and CTest runs them in parallel.
#   Programs whose cases share state in a test service (one IMAP mailbox,
#   say) name a LOCK: CTest never runs two suites holding the same lock at
#   once. The suites are listed when ctest starts (cmake/TestSuites.cmake).
set(MQ_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestSuites.cmake)
function(mq_test name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  set(T_PROPS "")
  if(T_LOCK)
    list(APPEND T_PROPS RESOURCE_LOCK ${T_LOCK})
  endif()
  # Only the first label is given to the tests (as it always was: the
  # properties used to pass through as one flat list, which kept one label).
  if(T_LABELS)
    list(GET T_LABELS 0 first_label)
    list(APPEND T_PROPS LABELS ${first_label})
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} mq_testsupport mq_test_main GTest::gtest GTest::gmock)
  mq_use_pch(${name} test)
  # CTest starts each test suite as a process of its own, several hundred per
  # run: a test program is linked at a fixed address, so that starting it does
  # not relocate (and page in) its data, a third of a sanitised program's start
  # time. The server itself stays position-independent.
  if(UNIX)
    target_link_options(${name} PRIVATE -no-pie)
  endif()

  # The suites are listed when ctest starts, again whenever the program or
  # the listing script changed. Listing a program's tests starts it once; on a loaded two-core
  # machine an ASan program that links the window toolkit can take longer
  # than a few seconds, so it gets 120 s; a listing that fails stops the run.
  # A case may take 300 s, a whole suite at most 1,500 s.
  get_property(emulator TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR)
  # Programs with windows (run through the desktop wrapper) keep a process
  # per case: the web engine allows one application per process.
  set(per_case 0)
  if(emulator)
    set(per_case 1)
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites")
  string(CONCAT include_content
    "if(EXISTS [==[$<TARGET_FILE:${name}>]==])\n"
    "  if(NOT EXISTS [==[${base}_tests.cmake]==] OR\n"
    "     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${name}>]==] OR\n"
    "     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN [==[${MQ_TEST_SUITES_SCRIPT}]==])\n"
    "    include([==[${MQ_TEST_SUITES_SCRIPT}]==])\n"
    "    mq_write_suite_tests(\n"
    "      TEST_EXECUTABLE [==[$<TARGET_FILE:${name}>]==]\n"
    "      TEST_EXECUTOR [==[${emulator}]==]\n"
    "      TEST_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      CTEST_FILE [==[${base}_tests.cmake]==]\n"
    "      TEST_DISCOVERY_TIMEOUT 120\n"
    "      CASE_TIMEOUT 300\n"
    "      SUITE_TIMEOUT_MAX 1500\n"
    "      SKIP_EXIT 77\n"
    "      PER_CASE ${per_case}\n"
    "      TEST_PROPERTIES [==[${T_PROPS}]==])\n"
    "  endif()\n"
    "  include([==[${base}_tests.cmake]==])\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${include_content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# mq_bench(<name> SOURCES ... [DEPS ...])
function(mq_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  mq_use_pch(${name} src)
endfunction()
