# Packs folders and files into a ZIP archive at build time and links it into
# <target> through the assembler's .incbin (no byte arrays to compile).
#
#   spindrake_embed_zip(<target> <function>
#     [DIRS <archive folder>=<source folder> ...]  every file below, recursively
#     [FILES <archive path>=<source file> ...]      a file listed here replaces
#                                                   one of the same path found
#                                                   by DIRS
#     [EXCLUDE <archive path prefix> ...]           left out of the DIRS scan
#     [DEPENDS <file or target> ...])
#
# Defines `std::string_view spindrake::assets::embedded::<function>()`, the
# archive's bytes. The archive is rebuilt when a listed file changes (DEPENDS)
# and when files appear in or vanish from a folder (CONFIGURE_DEPENDS globs);
# entries are sorted and carry fixed times, so equal inputs give equal bytes
# and an unchanged archive relinks nothing. Names beginning with "." (editor
# and system leftovers) and names ending in "~" are left out of folder scans.
function(spindrake_embed_zip target function)
  cmake_parse_arguments(Z "" "" "DIRS;FILES;EXCLUDE;DEPENDS" ${ARGN})
  set(lines "")
  set(inputs "")
  foreach(pair IN LISTS Z_DIRS)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} prefix)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${pair}" ${from} -1 dir)
    # The folder exists in the archive even when it holds nothing yet.
    string(APPEND lines "${prefix}/\n")
    file(GLOB_RECURSE found LIST_DIRECTORIES false CONFIGURE_DEPENDS "${dir}/*")
    list(SORT found)
    foreach(f IN LISTS found)
      file(RELATIVE_PATH rel "${dir}" "${f}")
      set(name "${prefix}/${rel}")
      if(name MATCHES "(^|/)\\.|~$")
        continue()
      endif()
      set(skip FALSE)
      foreach(ex IN LISTS Z_EXCLUDE)
        string(FIND "${name}" "${ex}" at)
        if(at EQUAL 0)
          set(skip TRUE)
        endif()
      endforeach()
      if(skip)
        continue()
      endif()
      string(APPEND lines "${name}\t${f}\n")
      list(APPEND inputs "${f}")
    endforeach()
  endforeach()
  foreach(pair IN LISTS Z_FILES)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${pair}" ${from} -1 f)
    get_source_file_property(generated "${f}" GENERATED)
    if(NOT EXISTS "${f}" AND NOT generated)
      message(FATAL_ERROR "embedded archive ${function}: ${f} is missing (for ${name}); run scripts/setup")
    endif()
    string(APPEND lines "${name}\t${f}\n")
    list(APPEND inputs "${f}")
  endforeach()

  set(gen ${CMAKE_CURRENT_BINARY_DIR}/embedded_zip)
  set(list_file ${gen}/${function}.list)
  set(zip ${gen}/${function}.zip)
  set(cpp ${gen}/${function}.cpp)
  file(WRITE ${list_file}.tmp "${lines}")
  file(COPY_FILE ${list_file}.tmp ${list_file} ONLY_IF_DIFFERENT)
  add_custom_command(
    OUTPUT ${zip} ${cpp}
    COMMAND spindrake_zip_pack ${list_file} ${zip} ${cpp} ${function}
    DEPENDS spindrake_zip_pack ${list_file} ${inputs} ${Z_DEPENDS}
    COMMENT "Packing the ${function} archive"
    VERBATIM)
  set_source_files_properties(${cpp} PROPERTIES OBJECT_DEPENDS ${zip})
  target_sources(${target} PRIVATE ${cpp})
  # For tests that check the rule covers every input.
  set_property(TARGET ${target} APPEND PROPERTY SPINDRAKE_EMBED_LISTS ${list_file})
endfunction()
