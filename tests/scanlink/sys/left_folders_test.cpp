// The names of the folders named by their process (the ui server's scratch
// folders, the private copies), and which of them a new process of the
// kind removes: only folders of its own kind whose process is gone.
#include "sys/left_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sys/host.hpp"

namespace {

namespace fs = std::filesystem;
using scanlink::folderOwner;

TEST(LeftFolders, TheOwnerIsReadFromAFoldersNameOnly) {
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
    for (const auto& c : cases) EXPECT_EQ(folderOwner(c.name, "scanlink-ui-"), c.owner) << c.name;
    // Each kind its own: a private copy's folder is no server's, and back.
    EXPECT_EQ(folderOwner("scanlink-write-4711-0123abcd", "scanlink-write-"), 4711);
    EXPECT_EQ(folderOwner("scanlink-write-4711-0123abcd", "scanlink-ui-"), 0);
    EXPECT_EQ(folderOwner("scanlink-ui-4711-0123abcd", "scanlink-write-"), 0);
    EXPECT_EQ(scanlink::ownedFolderPrefix("scanlink-ui-"), "scanlink-ui-" + std::to_string(scanlink::currentProcessId()) + "-");
}

TEST(LeftFolders, OnlyFoldersOfProcessesThatAreGoneAreRemoved) {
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

    const fs::path otherKind = temp / ("scanlink-write-" + std::to_string(gone) + "-abc");
    fs::create_directory(otherKind);

    const auto removed = scanlink::removeLeftFolders(temp, "scanlink-ui-");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], left);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::is_directory(own));
    EXPECT_TRUE(fs::is_directory(older));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_TRUE(fs::is_directory(otherKind));
    fs::remove_all(temp);
}

}  // namespace
