# Builds our stand-in for the browser geometry module (vendor/spin_drake.wasm)
# with clang's wasm32 target and wasm-ld, and copies it into static/vendor/ on
# disk for development mode (ignored by git). Included by the asset archive's
# CMakeLists so the archive can list the output in its own directory.
#
# Sets SPINDRAKE_WASM_STANDIN to the built module.
find_program(SPINDRAKE_WASM_CLANG NAMES clang clang-14 REQUIRED)
find_program(SPINDRAKE_WASM_LD NAMES wasm-ld wasm-ld-14 REQUIRED)

set(_wasm_src ${PROJECT_SOURCE_DIR}/tools/wasm_standin/spin_drake_standin.c
              ${PROJECT_SOURCE_DIR}/tools/wasm_standin/gcode.c
              ${PROJECT_SOURCE_DIR}/tools/wasm_standin/parametric.c
              ${PROJECT_SOURCE_DIR}/tools/wasm_standin/frame.c)
set(SPINDRAKE_WASM_STANDIN ${CMAKE_CURRENT_BINARY_DIR}/wasm_standin/spin_drake.wasm)
set(_wasm_copy ${PROJECT_SOURCE_DIR}/static/vendor/spin_drake.wasm)
add_custom_command(OUTPUT ${SPINDRAKE_WASM_STANDIN}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/wasm_standin
  COMMAND ${SPINDRAKE_WASM_CLANG} --target=wasm32 -nostdlib -Os -Wall -Wextra -Werror
          -fuse-ld=${SPINDRAKE_WASM_LD} -Wl,--no-entry -Wl,--strip-all
          -o ${SPINDRAKE_WASM_STANDIN} ${_wasm_src}
  DEPENDS ${_wasm_src} ${PROJECT_SOURCE_DIR}/tools/wasm_standin/standin.h
          ${PROJECT_SOURCE_DIR}/tools/wasm_standin/standin_math.h ${PROJECT_SOURCE_DIR}/tools/wasm_standin/json_scan.h
  COMMENT "Building the stand-in geometry module"
  VERBATIM)
add_custom_command(OUTPUT ${_wasm_copy}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${SPINDRAKE_WASM_STANDIN} ${_wasm_copy}
  DEPENDS ${SPINDRAKE_WASM_STANDIN}
  VERBATIM)
add_custom_target(spindrake_wasm_standin ALL DEPENDS ${SPINDRAKE_WASM_STANDIN} ${_wasm_copy})
