// The entry on Windows: the arguments as the system holds them (UTF-16),
// never through the ANSI code page: each in a byte form that gives it back
// unit for unit. A stopped scanlink starts this program again to finish
// its stop (--finish-stop, see stop/stop.hpp), before any command line is
// parsed.
#include <cwchar>
#include <string>
#include <vector>

#include "app/main.hpp"
#include "base/child_flags.hpp"
#include "stop/stop.hpp"
#include "text.hpp"

int wmain(int argc, wchar_t** wargv) {
    using namespace scanlink;
    if (argc >= 2 && wargv[1] == child::wide(child::kFinishStop))
        return stop::finishStop(std::vector<std::wstring>(wargv + 2, wargv + argc));
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(scan::utf16ToBytes(std::u16string(wargv[i], wargv[i] + std::wcslen(wargv[i]))));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return app::runProgram(argc, argv.data());
}
