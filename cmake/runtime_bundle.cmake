# The runtime bundle: the stand-in engine, the stand-in geometry worker and
# MCP server (debug information stripped), the changelog and examples/,
# packed into a ZIP archive linked into the `spindrake` executable. The
# programs keep their Windows names at the archive's root; the extraction
# gives ".exe" members their execute bits.

set(rt_gen ${CMAKE_CURRENT_BINARY_DIR}/runtime_bundle)
file(MAKE_DIRECTORY ${rt_gen})
set(rt_lines "examples/\n")
set(rt_inputs "")
foreach(pair "spin-drake-engine.exe=spin-drake-engine" "spindrake-occt-worker.exe=spindrake-occt-worker"
             "spindrake-mcp.exe=spindrake-mcp")
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 member)
  list(GET parts 1 tgt)
  set(out ${rt_gen}/${member})
  if(CMAKE_STRIP)
    set(copy_cmd ${CMAKE_STRIP} --strip-debug -o ${out} $<TARGET_FILE:${tgt}>)
  else()
    set(copy_cmd ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${tgt}> ${out})
  endif()
  add_custom_command(OUTPUT ${out} COMMAND ${copy_cmd} DEPENDS ${tgt} COMMENT "Bundling ${member}" VERBATIM)
  string(APPEND rt_lines "${member}\t${out}\n")
  list(APPEND rt_inputs ${out})
endforeach()
string(APPEND rt_lines "CHANGELOG.md\t${PROJECT_SOURCE_DIR}/CHANGELOG.md\n")
list(APPEND rt_inputs ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
file(GLOB_RECURSE rt_examples LIST_DIRECTORIES false CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*)
list(SORT rt_examples)
foreach(f IN LISTS rt_examples)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/examples ${f})
  if(rel MATCHES "(^|/)\\.|~$")
    continue()
  endif()
  string(APPEND rt_lines "examples/${rel}\t${f}\n")
  list(APPEND rt_inputs ${f})
endforeach()

set(rt_list ${rt_gen}/runtimeZip.list)
file(WRITE ${rt_list}.tmp "${rt_lines}")
file(COPY_FILE ${rt_list}.tmp ${rt_list} ONLY_IF_DIFFERENT)
set(rt_zip ${rt_gen}/runtimeZip.zip)
set(rt_cpp ${rt_gen}/runtimeZip.cpp)
add_custom_command(
  OUTPUT ${rt_zip} ${rt_cpp}
  COMMAND spindrake_zip_pack ${rt_list} ${rt_zip} ${rt_cpp} runtimeZip
  DEPENDS spindrake_zip_pack ${rt_list} ${rt_inputs}
  COMMENT "Packing the runtime bundle"
  VERBATIM)
set_source_files_properties(${rt_cpp} PROPERTIES OBJECT_DEPENDS ${rt_zip})
target_sources(spindrake PRIVATE ${rt_cpp} ${PROJECT_SOURCE_DIR}/src/runtime_bundle_link.cpp)
