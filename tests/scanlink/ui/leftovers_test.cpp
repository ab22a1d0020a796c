// The names of the ui server's scratch folders, and which of them a new
// server removes: only folders of its own kind whose process is gone.
#include "ui/leftovers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sys/host.hpp"

namespace {

namespace fs = std::filesystem;
using scanlink::ui::scratchOwner;

TEST(UiLeftovers, TheOwnerIsReadFromAScratchFoldersNameOnly) {
    const struct {
        const char* name;
        long owner;
    } cases[] = {
        {"scanlink-ui-4711-AbC123", 4711},
        {"scanlink-ui-1-x", 1},
        {"scanlink-ui-AbC123", 0},         // an older server's: no process named
        {"scanlink-ui-4711-", 0},           // no folder part
        {"scanlink-ui-4711", 0},
        {"scanlink-ui--abc", 0},
        {"scanlink-run-4711-abc", 0},       // another kind
        {"xscanlink-ui-4711-abc", 0},
        {"scanlink-ui-99999999999-abc", 0},  // no process id
    };
    for (const auto& c : cases) EXPECT_EQ(scratchOwner(c.name), c.owner) << c.name;
}

TEST(UiLeftovers, OnlyFoldersOfProcessesThatAreGoneAreRemoved) {
    std::string error;
    const fs::path temp = scanlink::makeOwnFolder("scanlink-leftovers-test-", error);
    ASSERT_FALSE(temp.empty()) << error;
    const long self = scanlink::currentProcessId();
    // A process id that no process has: past any pid_max (and any Windows id in use here).
    const long gone = 99999990;
    ASSERT_TRUE(scanlink::processGone(gone));
    ASSERT_FALSE(scanlink::processGone(self));
    const fs::path left = temp / ("scanlink-ui-" + std::to_string(gone) + "-abc");
    const fs::path own = temp / ("scanlink-ui-" + std::to_string(self) + "-abc");
    const fs::path file = temp / ("scanlink-ui-" + std::to_string(gone) + "-file");
    const fs::path older = temp / "scanlink-ui-abcdef";
    fs::create_directories(left / "op-1");
    std::ofstream(left / "op-1" / "x.bin") << "x";
    fs::create_directory(own);
    fs::create_directory(older);
    std::ofstream(file) << "x";

    const auto removed = scanlink::ui::removeLeftScratchFolders(temp);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], left);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::is_directory(own));
    EXPECT_TRUE(fs::is_directory(older));
    EXPECT_TRUE(fs::is_regular_file(file));
    fs::remove_all(temp);
}

}  // namespace
