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

function(spindrake_unity target)
  if(SPINDRAKE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${SPINDRAKE_UNITY_BATCH_SIZE})
  endif()
endfunction()

# One GoogleTest executable per module, registered with CTest under a label.
# Usage: spindrake_test(NAME <exe> LABEL <unit|integration|browser> SOURCES ... LIBS ...)
# Without SOURCES, every *_test.cpp of the current directory is used.
function(spindrake_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  spindrake_unity(${T_NAME})
  if(SPINDRAKE_TEST_DEBUG_INFO AND CMAKE_BUILD_TYPE MATCHES "RelWithDebInfo|Debug")
    # After the build type's -g, so it takes effect.
    target_compile_options(${T_NAME} PRIVATE ${SPINDRAKE_TEST_DEBUG_INFO})
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Adds every direct child directory of the current source directory that has
# a CMakeLists.txt, in name order, so new modules need no edit here.
function(spindrake_add_child_dirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(c ${children})
    get_filename_component(d ${c} DIRECTORY)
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
