# Compiles the built-in Lua post-processors (post_processors/*.lua) into a
# target: one byte array per script (cmake/embed_bytes.cmake) and an index
# that defines shopconfig::embeddedPostProcessorFiles() (declared in
# src/shopconfig/builtin_post_files.h). The embedded asset archives will
# replace this feed; the store reads the scripts only through that function.
#   spindrake_embed_post_processors(<target>)
function(spindrake_embed_post_processors target)
  file(GLOB scripts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/post_processors/*.lua)
  list(SORT scripts)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded_post_processors)
  set(sources "")
  set(decls "")
  set(entries "")
  foreach(script ${scripts})
    get_filename_component(name ${script} NAME)
    string(MAKE_C_IDENTIFIER "kPostProcessor_${name}" sym)
    set(out ${gen_dir}/${sym}.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${script} -DOUT=${out} -DNAMESPACE=spindrake::embedded -DSYMBOL=${sym}
              -P ${PROJECT_SOURCE_DIR}/cmake/embed_bytes.cmake
      DEPENDS ${script} ${PROJECT_SOURCE_DIR}/cmake/embed_bytes.cmake
      COMMENT "Embedding post_processors/${name}"
      VERBATIM)
    list(APPEND sources ${out})
    string(APPEND decls "extern const unsigned char ${sym}[];\nextern const std::size_t ${sym}Size;\n")
    string(APPEND entries
      "      {\"post_processors/${name}\", {reinterpret_cast<const char*>(embedded::${sym}), embedded::${sym}Size}},\n")
  endforeach()
  if(entries STREQUAL "")
    set(body "  return std::vector<EmbeddedPostFile>{};\n")
  else()
    set(body "  static const EmbeddedPostFile files[] = {\n${entries}  };\n")
    string(APPEND body "  return std::vector<EmbeddedPostFile>(std::begin(files), std::end(files));\n")
  endif()
  set(index ${gen_dir}/embedded_post_processors_index.cpp)
  file(WRITE ${index}.tmp
    "// Generated from post_processors/*.lua; do not edit.\n"
    "#include <cstddef>\n#include <iterator>\n\n"
    "#include \"shopconfig/builtin_post_files.h\"\n\n"
    "namespace spindrake::embedded {\n${decls}}  // namespace spindrake::embedded\n\n"
    "namespace spindrake::shopconfig {\n\n"
    "base::Result<std::vector<EmbeddedPostFile>> embeddedPostProcessorFiles() {\n${body}}\n\n"
    "}  // namespace spindrake::shopconfig\n")
  file(COPY_FILE ${index}.tmp ${index} ONLY_IF_DIFFERENT)
  target_sources(${target} PRIVATE ${sources} ${index})
endfunction()
