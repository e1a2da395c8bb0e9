# Warnings stop the build when asked: CI asks (scripts/test under CI=true),
# so a new warning fails there without stopping a developer's local build.
option(SPINDRAKE_WERROR "Treat compiler warnings as errors" OFF)
if(SPINDRAKE_WERROR)
  add_compile_options(-Werror)
endif()
# Whether the browser tests must run: without node or Chromium they are left
# out, which CI (scripts/test under CI=true) does not accept.
option(SPINDRAKE_REQUIRE_BROWSER "Fail the configuration when the browser tests cannot run" OFF)

# Build speed: each module and test executable is compiled in batches of
# its files (one translation unit per batch), so the heavy headers every file
# includes (JSON, HTTP, gRPC, GoogleTest) are parsed and instantiated once per
# batch rather than once per file. File-local names (anonymous namespaces,
# statics) must therefore be unique within a module or test executable; a
# clash shows as a redefinition error. -DSPINDRAKE_UNITY_BUILD=OFF builds file
# by file.
option(SPINDRAKE_UNITY_BUILD "Compile modules and tests in batches of files" ON)
set(SPINDRAKE_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per batch in the batched build")
# Test executables carry line tables only (enough for backtraces and
# failure locations); full debug information stays in the application's
# modules. Set to -g for tests that are to be stepped through.
set(SPINDRAKE_TEST_DEBUG_INFO "-g1" CACHE STRING "Debug information flag for test executables")
# Test code itself is compiled without optimisation: it runs the modules
# (built as the application is) a few times each, and optimising it took
# half the compile time of a test executable. Empty: the build type's.
set(SPINDRAKE_TEST_OPTIMIZE "-O0" CACHE STRING "Optimisation flag for the test executables' own code")

# The headers nearly every test file includes (GoogleTest, JSON, HTTP) are
# compiled once for all test executables, which then share that one
# precompiled header: they take the same flags and libraries for it.
option(SPINDRAKE_TEST_PCH "Share one precompiled header among the test executables" ON)
function(spindrake_test_pch target)
  if(NOT TARGET spindrake_test_pch)
    add_library(spindrake_test_common INTERFACE)
    target_link_libraries(spindrake_test_common INTERFACE
      PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads GTest::gtest GTest::gmock)
    # The modules give -pthread to most tests; the header is made with it.
    target_compile_options(spindrake_test_common INTERFACE -pthread)
    add_library(spindrake_test_pch STATIC ${PROJECT_SOURCE_DIR}/tests/support/pch_anchor.cpp)
    target_link_libraries(spindrake_test_pch PRIVATE spindrake_test_common)
    spindrake_test_flags(spindrake_test_pch)
    if(SPINDRAKE_PCH_LAUNCHER)
      set_target_properties(spindrake_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${SPINDRAKE_PCH_LAUNCHER}")
    endif()
    target_precompile_headers(spindrake_test_pch PRIVATE
      ${PROJECT_SOURCE_DIR}/tests/support/test_paths.h
      <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <httplib.h>)
  endif()
  target_link_libraries(${target} PRIVATE spindrake_test_common)
  target_precompile_headers(${target} REUSE_FROM spindrake_test_pch)
  if(SPINDRAKE_PCH_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${SPINDRAKE_PCH_LAUNCHER}")
  endif()
endfunction()

function(spindrake_test_flags target)
  if(SPINDRAKE_TEST_DEBUG_INFO AND CMAKE_BUILD_TYPE MATCHES "RelWithDebInfo|Debug")
    # After the build type's -g, so it takes effect.
    target_compile_options(${target} PRIVATE ${SPINDRAKE_TEST_DEBUG_INFO})
  endif()
  if(SPINDRAKE_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE ${SPINDRAKE_TEST_OPTIMIZE})
  endif()
endfunction()

function(spindrake_unity target)
  if(SPINDRAKE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${SPINDRAKE_UNITY_BATCH_SIZE})
  endif()
endfunction()

# One GoogleTest executable per module, registered with CTest under a label.
# Usage: spindrake_test(NAME <exe> LABEL <unit|integration|browser> [SHARDS n] SOURCES ... LIBS ...)
# Without SOURCES, every *_test.cpp of the current directory is used. SHARDS
# splits an instrumented executable's run into n processes (see below).
function(spindrake_test)
  cmake_parse_arguments(T "" "NAME;LABEL;SHARDS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  spindrake_unity(${T_NAME})
  spindrake_test_flags(${T_NAME})
  if(SPINDRAKE_TEST_PCH)
    spindrake_test_pch(${T_NAME})
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(SPINDRAKE_SANITIZE)
    # Instrumented, each process takes about half a second to start, which
    # a test per process pays a thousand times over (16 minutes against 3
    # for the whole suite): the executable runs as one test, or, when it
    # alone would outlast the rest of the suite, as a few shards of its
    # tests that run side by side.
    if(T_SHARDS AND T_SHARDS GREATER 1)
      math(EXPR last "${T_SHARDS} - 1")
      foreach(i RANGE ${last})
        add_test(NAME ${T_NAME}_shard${i} COMMAND ${T_NAME})
        set_tests_properties(${T_NAME}_shard${i} PROPERTIES LABELS ${T_LABEL}
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
      endforeach()
    else()
      add_test(NAME ${T_NAME} COMMAND ${T_NAME})
      set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL})
    endif()
  else()
    gtest_discover_tests(${T_NAME}
      PROPERTIES LABELS ${T_LABEL}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# The browser tests and their fixture servers (the test folders named
# *browser). The second, instrumented build of CI leaves them out: it does
# not run them.
option(SPINDRAKE_BROWSER_TESTS "Build and register the browser tests" ON)

# Adds every direct child directory of the current source directory that has
# a CMakeLists.txt, in name order, so new modules need no edit here.
function(spindrake_add_child_dirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(c ${children})
    get_filename_component(d ${c} DIRECTORY)
    if(NOT SPINDRAKE_BROWSER_TESTS AND d MATCHES "browser$" AND CMAKE_CURRENT_SOURCE_DIR STREQUAL "${PROJECT_SOURCE_DIR}/tests")
      continue()
    endif()
    add_subdirectory(${d})
  endforeach()
endfunction()

# A static library of every .cpp in the current directory (with RECURSE, in
# its subdirectories too).
# Usage: spindrake_module(NAME <target> ALIAS <ns::name> [RECURSE] LIBS <public libs...>)
function(spindrake_module)
  cmake_parse_arguments(M "RECURSE" "NAME;ALIAS" "LIBS" ${ARGN})
  if(M_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${M_NAME} STATIC ${srcs})
  spindrake_unity(${M_NAME})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${M_NAME} PUBLIC ${M_LIBS})
  add_library(${M_ALIAS} ALIAS ${M_NAME})
endfunction()

# Paths a test needs at run time (fixture folders of the checkout, programs
# of the build). They are compiled into one small generated file per target
# instead of onto every file's command line: an absolute path there differs
# from checkout to checkout, so a fresh clone would miss the compiler cache
# for every file of the target. Each NAME becomes a macro that reads
# `spindrake_test_path("NAME")` (a const char*).
# Usage: spindrake_test_paths(<target> NAME1 "value1" NAME2 "value2" ...)
function(spindrake_test_paths target)
  set(body "#include <cstring>\nextern \"C\" const char* spindrake_test_path(const char* name) {\n")
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} name)
    list(GET args ${j} value)
    string(APPEND body "  if (std::strcmp(name, \"${name}\") == 0) { return \"${value}\"; }\n")
    target_compile_definitions(${target} PRIVATE "${name}=spindrake_test_path(\"${name}\")")
  endforeach()
  string(APPEND body "  return \"\";\n}\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp)
  file(GENERATE OUTPUT ${out} CONTENT "${body}")
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  # The shared precompiled header of the tests carries the declaration.
  get_target_property(shared ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(NOT shared)
    target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/test_paths.h)
  endif()
endfunction()
