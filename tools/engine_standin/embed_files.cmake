# Writes every ${DIR}/${GLOB} file into one C++ source as raw string
# literals, served by ${FUNC}() of ${HEADER} by file stem.
file(GLOB files ${DIR}/${GLOB})
list(SORT files)
set(body "")
foreach(f ${files})
  get_filename_component(name ${f} NAME_WE)
  file(READ ${f} text)
  string(APPEND body "    {\"${name}\", R\"standin_file(${text})standin_file\"},\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from ${DIR}; do not edit.\n#include \"${HEADER}\"\n\nnamespace spindrake::standin {\n\nconst std::map<std::string, std::string_view>& ${FUNC}() {\n  static const std::map<std::string, std::string_view> files = {\n${body}  };\n  return files;\n}\n\n}  // namespace spindrake::standin\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
