// Files built into the program (the pages of scanlink ui), made at build
// time by cmake/embed_files.cmake.
#pragma once

#include <cstddef>

namespace scanlink::ui {

struct EmbeddedFile {
    const char* name;            // "index.html", relative to the pages' folder
    const unsigned char* bytes;  // followed by a NUL byte, which size leaves out
    size_t size;
};

const EmbeddedFile* embeddedFiles(size_t& count);

}  // namespace scanlink::ui
