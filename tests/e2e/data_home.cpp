// Every scanlink that these tests start keeps its history in a folder of
// the test program's own ($XDG_DATA_HOME), never in the user's data folder,
// and finds none left there by another run.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct DataHome {
    DataHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "scan-data-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path = pattern;
        ::setenv("XDG_DATA_HOME", pattern.c_str(), 1);
    }
    ~DataHome() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
} g_dataHome;

}  // namespace
