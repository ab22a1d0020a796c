// The session token kept in a file for a station's operators: readable by
// its owner and group alone, whole, and never in the address printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ui/token_file.hpp"

namespace fs = std::filesystem;

namespace {

TEST(TokenFile, TheTokenIsWrittenForTheGroupAloneAndLeftOutOfTheAddress) {
    const fs::path dir = fs::temp_directory_path() / ("scanlink-token-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    const fs::path file = dir / "ui-token";
    std::ofstream(file) << "an old token\n";
    fs::permissions(file, fs::perms::all);
    std::string error;
    const std::string token = scanlink::ui::sessionToken(file.string(), error);
    ASSERT_EQ(token.size(), 64u) << error;
    std::string line;
    std::getline(std::ifstream(file) >> std::ws, line);
    EXPECT_EQ(line, token);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left

    const std::string shown = scanlink::ui::shownAddress("http://127.0.0.1:8080/?token=" + token, file.string());
    EXPECT_EQ(shown, "http://127.0.0.1:8080/ (open it with ?token= and the token in " + file.string() + ")");
    EXPECT_EQ(scanlink::ui::shownAddress("http://h:1/?token=ab", ""), "http://h:1/?token=ab");
    // A new one at each start.
    EXPECT_NE(scanlink::ui::sessionToken(file.string(), error), token);

    EXPECT_EQ(scanlink::ui::sessionToken((dir / "no" / "such" / "folder").string(), error), "");
    EXPECT_NE(error.find("--token-file"), std::string::npos);
    fs::remove_all(dir);
}

// The metrics token: the first line of its file, trimmed; a file that
// every user may read, an empty one or none at all is refused, saying why.
TEST(TokenFile, TheMetricsTokenIsTheFirstLineOfAFileOthersCannotRead) {
    const fs::path dir = fs::temp_directory_path() / ("scanlink-metrics-token-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    const fs::path file = dir / "metrics-token";
    constexpr fs::perms kOwnerGroup = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    struct Case {
        const char* what;
        std::string text;
        fs::perms mode;
        std::string token;  // empty: refused with `why` in the error
        std::string why;
    } cases[] = {
        {"one line", "s3cret-Token_1\n", kOwnerGroup, "s3cret-Token_1", ""},
        {"spaces and a CR around it, more lines after", " \tab c\r\nsecond line\n", fs::perms::owner_read, "ab c", ""},
        {"no line end", "tok", kOwnerGroup, "tok", ""},
        {"readable by every user", "tok\n", kOwnerGroup | fs::perms::others_read, "",
         "every user of this machine may read it, as a secret stored in the clear for everyone"},
        {"an empty file", "", kOwnerGroup, "", "no token in its first line"},
        {"a first line of spaces", "  \r\ntok\n", kOwnerGroup, "", "no token in its first line"},
    };
    for (const Case& c : cases) {
        fs::remove(file);
        std::ofstream(file, std::ios::binary) << c.text;
        fs::permissions(file, c.mode, fs::perm_options::replace);
        std::string error;
        EXPECT_EQ(scanlink::ui::metricsToken(file.string(), error), c.token) << c.what;
        if (c.token.empty()) {
            EXPECT_EQ(error.rfind("--metrics-token-file " + file.string() + ": ", 0), 0u) << c.what << ": " << error;
            EXPECT_NE(error.find(c.why), std::string::npos) << c.what << ": " << error;
        }
    }
    std::string error;
    EXPECT_EQ(scanlink::ui::metricsToken((dir / "none").string(), error), "");
    EXPECT_EQ(error, "--metrics-token-file " + (dir / "none").string() + ": no such file");
    fs::remove_all(dir);
}

}  // namespace
