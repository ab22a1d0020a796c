// The version macros of the public headers against the project version
// (SCAN_VERSION, from project(scanlink VERSION ...)) and against what the
// built libraries report at run time.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "ferrix.h"
#include "wirelane.h"

namespace {

#define SCAN_STRINGIZE_(x) #x
#define SCAN_STRINGIZE(x) SCAN_STRINGIZE_(x)

struct HeaderVersion {
    const char* library;
    int major, minor, micro;
    std::string joined;  // MAJOR.MINOR.MICRO as the preprocessor spells them
    std::string string;  // *_VERSION_STRING
};

const HeaderVersion kHeaders[] = {
    {"wirelane", WIRELANE_VERSION_MAJOR, WIRELANE_VERSION_MINOR, WIRELANE_VERSION_MICRO,
     SCAN_STRINGIZE(WIRELANE_VERSION_MAJOR) "." SCAN_STRINGIZE(WIRELANE_VERSION_MINOR) "." SCAN_STRINGIZE(
         WIRELANE_VERSION_MICRO),
     WIRELANE_VERSION_STRING},
    {"ferrix", FERRIX_VERSION_MAJOR, FERRIX_VERSION_MINOR, FERRIX_VERSION_MICRO,
     SCAN_STRINGIZE(FERRIX_VERSION_MAJOR) "." SCAN_STRINGIZE(FERRIX_VERSION_MINOR) "." SCAN_STRINGIZE(
         FERRIX_VERSION_MICRO),
     FERRIX_VERSION_STRING},
};

TEST(HeaderVersion, MacrosAreTheProjectVersion) {
    for (const HeaderVersion& h : kHeaders) {
        SCOPED_TRACE(h.library);
        EXPECT_EQ(h.string, SCAN_VERSION);
        EXPECT_EQ(h.joined, h.string);
        EXPECT_EQ(std::to_string(h.major) + "." + std::to_string(h.minor) + "." + std::to_string(h.micro), h.string);
    }
}

TEST(HeaderVersion, LibrariesReportTheHeadersVersion) {
    EXPECT_STREQ(WirelaneVersion(), WIRELANE_VERSION_STRING);
    // Ferrix as a host loads it, beside this program's Wirelane.
    void* lib = ::dlopen(FERRIX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto version = reinterpret_cast<const char* (*)()>(::dlsym(lib, "FerrixVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version(), FERRIX_VERSION_STRING);
    ::dlclose(lib);
}

}  // namespace
