# Writes a C++ source that holds every file under DIST as an entry of `vm::embedded_file_table`
# (key "/relative/path", content type, bytes). Without DIST, a one-page stand-in says so.
if(DIST AND IS_DIRECTORY ${DIST})
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIST} ${DIST}/*)
  list(SORT files)
else()
  set(files "")
endif()

set(entries "")
set(count 0)
foreach(rel IN LISTS files)
  file(READ ${DIST}/${rel} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  file(SIZE ${DIST}/${rel} size)
  string(REPLACE "\\" "\\\\" key "/${rel}")
  string(REPLACE "\"" "\\\"" key "${key}")
  string(APPEND entries
    "    {\"${key}\", content_type_for(\"${key}\"), std::string_view(\"${escaped}\", ${size})},\n")
  math(EXPR count "${count} + 1")
endforeach()

if(count EQUAL 0)
  set(stand_in "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Valdrin Manager</title></head><body><p>The web interface of this build was not built: run <code>npm run build</code> in ui/ and build the program again.</p></body></html>\n")
  string(REPLACE "\"" "\\\"" stand_in_escaped "${stand_in}")
  string(REPLACE "\n" "\\n" stand_in_escaped "${stand_in_escaped}")
  string(APPEND entries "    {\"/index.html\", content_type_for(\"/index.html\"), \"${stand_in_escaped}\"},\n")
endif()

file(WRITE ${OUTPUT}
  "// Generated from the web page's build output; do not edit.\n"
  "#include \"platform/embedded_files.hpp\"\n\n"
  "namespace vm::detail {\n\n"
  "extern const EmbeddedFile embedded_file_table[] = {\n${entries}};\n"
  "extern const size_t embedded_file_count = sizeof(embedded_file_table) / sizeof(embedded_file_table[0]);\n\n"
  "}  // namespace vm::detail\n")
