# Turns files into a C++ source that holds their bytes, for a program that
# serves them (scanlink ui). Run as a script:
#   cmake -DOUTPUT=out.cpp -DNAMESPACE=ns -DHEADER=embedded_files.hpp -DFILES=a.html,b.css -DBASE=dir -P embed_files.cmake
# It defines `const EmbeddedFile* ns::embeddedFiles(size_t& count)`, each
# entry with the file's name relative to BASE, its bytes and its size.
string(REPLACE "," ";" FILES "${FILES}")
set(body "")
set(table "")
set(n 0)
foreach(file IN LISTS FILES)
  file(READ "${BASE}/${file}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND body "static const unsigned char file${n}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${file}\", file${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by cmake/embed_files.cmake: do not edit.\n#include <cstddef>\n#include \"${HEADER}\"\nnamespace ${NAMESPACE} {\nnamespace {\n${body}const EmbeddedFile files[] = {\n${table}};\n}  // namespace\nconst EmbeddedFile* embeddedFiles(size_t& count) {\n    count = sizeof files / sizeof files[0];\n    return files;\n}\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
