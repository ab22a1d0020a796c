// The built libferrix.so as a host loads it: its export list, and the
// C boundary with the module's own caption.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

#include "ferrix.h"

namespace {

// Tests the built shared library from outside, through its dynamic symbol table and through
// function pointers looked up at run time. One test compares the names that nm lists with a fixed
// set. Another loads the library, registers a callback that records into a local struct, and
// checks the alert and the header bytes. The last repeats a failing call in a forked child with no
// callback registered and reads the child's standard error through a pipe. Both loading tests look
// up their entry points before calling through them.
std::set<std::string> definedDynamicSymbols(const std::string& library) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return names;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
        std::string l(line.data());
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        const size_t space = l.rfind(' ');
        // The name is the last column of an nm line, so "0000000000001139 T ObRead" yields
        // "ObRead". If nm prints nothing, the set stays empty and the comparison fails.
        if (space != std::string::npos) names.insert(l.substr(space + 1));
    }
    ::pclose(pipe);
    return names;
}

TEST(SharedLibrary, ExportsExactlyTheInterface) {
    const std::set<std::string> expected = {
        "GetTransObj", "OnSetFunction", "ObSetPort",  "ObPLink",     "ObOffLink",   "ObDelete",   "ObGetRTC",
        "ObSetRTC",    "ObSetHead",     "ObUpdateHead", "ObSetExType", "ObWrite",   "ObRead",     "ReleaseObj",
        "OnAskType",   "OnSetAlert",    "TextCreate", "TextAddRef",  "TextRelease", "TextChars", "TextLength",
        "FerrixVersion", "FerrixLinkCodesSet"};
    // Set equality fails both for a missing export and for an extra symbol that leaks out.
    EXPECT_EQ(definedDynamicSymbols(FERRIX_LIBRARY_PATH), expected);
}

struct Alerts {
    std::u16string caption, message;
    int count = 0;
};

// Copies both texts, so the test can compare them after the call has returned. A later alert
// overwrites them, and count reveals that there was more than one.
void SCAN_CALL record(void* context, const char16_t* caption, const char16_t* message) {
    auto* a = static_cast<Alerts*>(context);
    a->caption = caption;
    a->message = message;
    ++a->count;
}

TEST(SharedLibrary, HostDrivesItThroughDlsym) {
    // RTLD_NOW makes an unresolved function fail here rather than at its first call.
    void* lib = ::dlopen(FERRIX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto sym = [&](const char* name) {
        void* p = ::dlsym(lib, name);
        // A fatal assertion needs a function returning void, so a missing name is only recorded
        // here and the check after the lookups stops the test before a null pointer is called.
        EXPECT_NE(p, nullptr) << name;
        return p;
    };
    auto textCreate = reinterpret_cast<decltype(&TextCreate)>(sym("TextCreate"));
    auto getTransObj = reinterpret_cast<decltype(&GetTransObj)>(sym("GetTransObj"));
    auto releaseObj = reinterpret_cast<decltype(&ReleaseObj)>(sym("ReleaseObj"));
    auto obPLink = reinterpret_cast<decltype(&ObPLink)>(sym("ObPLink"));
    auto obSetHead = reinterpret_cast<decltype(&ObSetHead)>(sym("ObSetHead"));
    auto onSetAlert = reinterpret_cast<decltype(&OnSetAlert)>(sym("OnSetAlert"));
    ASSERT_FALSE(::testing::Test::HasFailure());

    Alerts alerts;
    onSetAlert(&record, &alerts);
    TransObject* obj = getTransObj(textCreate(u"Q580", -1));
    ASSERT_NE(obj, nullptr);
    EXPECT_FALSE(obPLink(obj));  // no table installed
    EXPECT_EQ(alerts.count, 1);
    EXPECT_EQ(alerts.message, u"Load dll file fail!");
    EXPECT_EQ(alerts.caption, u"libferrix");  // the module's file name without extension

    uint8_t head[64] = {};
    EXPECT_TRUE(obSetHead(obj, 0, head));
    EXPECT_EQ(head[0], 0x55);
    EXPECT_EQ(head[40], 0x92);
    releaseObj(obj);
    // Unregisters the recorder while alerts, a local of this test, still exists.
    onSetAlert(nullptr, nullptr);
    ::dlclose(lib);
}

// Without a presenter of the host's, a message goes to standard error as
// "caption: message"; with no terminal there it does not wait for Enter.
TEST(SharedLibrary, DefaultPresenterWritesToStandardError) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through exit codes: 2 for redirection, 3 for loading, 4 for a missing
    // symbol, 5 for an unexpected success, and 0 when the call fails as expected.
    if (child == 0) {
        ::close(pipeFds[0]);
        // Makes standard input a non-terminal even when the tests are started from one.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(pipeFds[1], STDERR_FILENO) < 0) ::_exit(2);
        void* lib = ::dlopen(FERRIX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) ::_exit(3);
        auto textCreate = reinterpret_cast<decltype(&TextCreate)>(::dlsym(lib, "TextCreate"));
        auto getTransObj = reinterpret_cast<decltype(&GetTransObj)>(::dlsym(lib, "GetTransObj"));
        auto obDelete = reinterpret_cast<decltype(&ObDelete)>(::dlsym(lib, "ObDelete"));
        auto releaseObj = reinterpret_cast<decltype(&ReleaseObj)>(::dlsym(lib, "ReleaseObj"));
        if (!textCreate || !getTransObj || !obDelete || !releaseObj) ::_exit(4);
        TransObject* obj = getTransObj(textCreate(u"K410", -1));
        const bool result = obDelete(obj, 0);  // no table installed: 6
        releaseObj(obj);
        ::_exit(result ? 5 : 0);
    }
    ::close(pipeFds[1]);
    std::string output;
    char buffer[256];
    // Reads until end of file, which comes once no process holds the write end. Draining before
    // waitpid keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit, so a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(output, "libferrix: Load dll file fail!\n");
}

}  // namespace
