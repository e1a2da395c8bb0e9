# Writes what git says of the source checkout (its latest tag and short
# commit) into a C++ source, so that a development build knows them without
# running git when it starts. Run at every build with cmake -P:
#   -DSRC=<checkout> -DOUT=<source.cpp> -DGIT=<git executable, or empty>
# The file is rewritten only when an answer changed.
set(recorded false)
set(describe_ok false)
set(describe "")
set(rev_ok false)
set(rev "")
if(GIT AND EXISTS "${GIT}")
  set(recorded true)
  execute_process(COMMAND "${GIT}" describe --tags --abbrev=0 WORKING_DIRECTORY "${SRC}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
  if(rc EQUAL 0)
    set(describe_ok true)
    set(describe "${out}")
  endif()
  execute_process(COMMAND "${GIT}" rev-parse --short=7 HEAD WORKING_DIRECTORY "${SRC}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
  if(rc EQUAL 0)
    set(rev_ok true)
    set(rev "${out}")
  endif()
endif()
file(WRITE ${OUT}.tmp
  "// Generated at build time from the source checkout; do not edit.\n"
  "namespace spindrake::server::checkout {\n\n"
  "extern const bool kRecorded;\n"
  "extern const bool kDescribeOK;\n"
  "extern const char kDescribe[];\n"
  "extern const bool kRevParseOK;\n"
  "extern const char kRevParse[];\n"
  "const bool kRecorded = ${recorded};\n"
  "const bool kDescribeOK = ${describe_ok};\n"
  "const char kDescribe[] = R\"checkout(${describe})checkout\";\n"
  "const bool kRevParseOK = ${rev_ok};\n"
  "const char kRevParse[] = R\"checkout(${rev})checkout\";\n\n"
  "}  // namespace spindrake::server::checkout\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
