// Upload (ObRead): call order, blocks, progress, and the PC file's safety
// on every failure, a full disk included.
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fake_link.hpp"
#include "transfer_fixture.hpp"
#include "trans.hpp"

using fake::FakeLink;
using Calls = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes pattern(size_t size, uint8_t salt) { return fake::pattern(size, salt, 31); }

std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Upload : public fake::TransferTest {
protected:
    void SetUp() override { make(u"Q580"); }
    bool read(int32_t index) { return ObRead(obj, index, fake::pathText(file), &progress); }

    std::filesystem::path file = dir.path("data.bin");
};

TEST_F(Upload, DataFileOf2K) {
    link.files["Q580T   .DAT"] = pattern(2048, 1);
    link.watched = &progress;
    ASSERT_TRUE(read(1));
    Calls expected{"BeforeCommand", "SetTimeOut(100)", "Read_File(Q580T   ,DAT)", "SetTimeOut(2000)"};
    for (int i = 0; i < 8; ++i) expected.push_back("ReadData(0,256)");  // the cell holds 0 at every call
    expected.push_back("AfterRead");
    EXPECT_EQ(link.calls, expected);
    EXPECT_EQ(fake::readBytes(file), link.files["Q580T   .DAT"]);
    EXPECT_EQ(link.progressSeen, (std::vector<int32_t>{-7, 12, 25, 37, 50, 62, 75, 87}));
    EXPECT_EQ(progress, 100);
    EXPECT_EQ(namesIn(dir.dir()), std::vector<std::string>{"data.bin"});
    EXPECT_TRUE(alerts.messages.empty());
}

TEST_F(Upload, SizesAndTimeouts) {
    struct Case {
        const char16_t* model;
        int32_t index;
        const char* key;
        size_t size;
        const char* timeout;
        std::vector<uint32_t> blocks;
    } cases[] = {
        {u"Q580", 2, "Q580U   .DAT", 600, "SetTimeOut(2000)", {256, 256, 88}},
        {u"Q580", 4, "Q580S   .DAT", 0, "SetTimeOut(2000)", {}},
        {u"Q580", 0, "Q580    .EXE", 256, "SetTimeOut(8000)", {256}},
        {u"K410", 0, "KERNEL  .EXE", 257, "SetTimeOut(4000)", {256, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        make(c.model);
        link.calls.clear();
        link.files[c.key] = pattern(c.size, 3);
        fake::writeBytes(file, Bytes(5000, 0xEE));  // an older, longer PC file
        progress = -7;
        ASSERT_TRUE(read(c.index));
        EXPECT_EQ(link.calls[3], c.timeout);
        Calls blocks;
        for (uint32_t b : c.blocks) blocks.push_back("ReadData(0," + std::to_string(b) + ")");
        EXPECT_EQ(link.callsWithout({"BeforeCommand", "SetTimeOut", "Read_File", "AfterRead"}), blocks);
        EXPECT_EQ(link.calls.back(), "AfterRead");
        EXPECT_EQ(fake::readBytes(file), link.files[c.key]);
        EXPECT_EQ(progress, 100);
        EXPECT_EQ(namesIn(dir.dir()), std::vector<std::string>{"data.bin"});
    }
}

// What a failed upload leaves: the PC file as it was (or none), no backup.
struct FailureRow {
    const char* what;
    std::function<void(FakeLink&, fake::FaultyFiles&)> script;
    const char16_t* message;  // empty: none
    Calls lastCalls;
    int32_t progressAfter;
};

TEST_F(Upload, FailureTableKeepsThePcFile) {
    const std::vector<FailureRow> rows = {
        {"device has no such file", [](FakeLink& l, fake::FaultyFiles&) { l.files.clear(); }, u"File not found!",
         {"Read_File(Q580T   ,DAT)", "GetError"}, -7},
        {"Read_File not answered", [](FakeLink& l, fake::FaultyFiles&) { l.failOn("Read_File", 1, 5); },
         u"Recieve fail!", {"Read_File(Q580T   ,DAT)", "GetError"}, -7},
        {"first block fails", [](FakeLink& l, fake::FaultyFiles&) { l.failOn("ReadData", 1, 0x88); },
         u"Checksum error!", {"ReadData(0,256)", "GetError", "AfterRead"}, -7},
        {"fifth block fails silently", [](FakeLink& l, fake::FaultyFiles&) { l.failOn("ReadData", 5, 0); }, u"",
         {"ReadData(0,256)", "GetError", "AfterRead"}, 50},
        {"disk full", [](FakeLink&, fake::FaultyFiles& f) { f.writeBudget = 700; }, u"Write file fail!",
         {"ReadData(0,256)", "AfterRead"}, 25},
        {"flush fails", [](FakeLink&, fake::FaultyFiles& f) { f.failFlush = true; }, u"Write file fail!",
         {"ReadData(0,256)", "AfterRead"}, 100},
        {"close fails", [](FakeLink&, fake::FaultyFiles& f) { f.failClose = true; }, u"Write file fail!",
         {"ReadData(0,256)", "AfterRead"}, 100},
        {"PC file cannot be opened for writing", [](FakeLink&, fake::FaultyFiles& f) { f.failOpenWrite = true; },
         u"Can't not open file!", {}, -7},
    };
    for (const bool existed : {true, false}) {
        for (const FailureRow& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (existed ? ", PC file existed" : ", no PC file"));
            FakeLink l;
            l.files["Q580T   .DAT"] = pattern(2048, 1);
            fake::FaultyFiles files;
            row.script(l, files);
            fake::AlertRecorder a;
            make(u"Q580");
            trans()->setPcFiles(files);
            const Bytes old = pattern(3000, 9);
            std::filesystem::remove(file);
            if (existed) fake::writeBytes(file, old);
            progress = -7;

            EXPECT_FALSE(read(1));
            EXPECT_EQ(a.messages, row.message[0] ? std::vector<std::u16string>{row.message} : std::vector<std::u16string>{});
            ASSERT_GE(l.calls.size(), row.lastCalls.size());
            EXPECT_EQ(Calls(l.calls.end() - static_cast<long>(row.lastCalls.size()), l.calls.end()), row.lastCalls);
            EXPECT_EQ(progress, row.progressAfter);
            EXPECT_EQ(files.open, 0);
            if (existed) {
                EXPECT_EQ(fake::readBytes(file), old);
                EXPECT_EQ(namesIn(dir.dir()), std::vector<std::string>{"data.bin"});
            } else {
                EXPECT_TRUE(namesIn(dir.dir()).empty());
            }
        }
    }
}

TEST_F(Upload, IndexOutsideTableTouchesNothing) {
    for (int32_t index : {-1, 5}) EXPECT_FALSE(read(index));
    EXPECT_TRUE(link.calls.empty());
    EXPECT_TRUE(namesIn(dir.dir()).empty());
    EXPECT_EQ(alerts.messages, std::vector<std::u16string>(2, u"File type error!"));
}

TEST_F(Upload, LeftoverBackupIsNeitherUsedNorRemoved) {
    const Bytes old = pattern(100, 1), leftover = pattern(50, 2), leftover2 = pattern(70, 3);
    fake::writeBytes(file, old);
    fake::writeBytes(dir.path("data.bin.tmp"), leftover);
    link.files["Q580T   .DAT"] = pattern(300, 4);

    // Failure: the backup went to data.bin.tmp.tmp and is gone again.
    link.failOn("ReadData", 1, 5);
    EXPECT_FALSE(read(1));
    EXPECT_EQ(fake::readBytes(file), old);
    EXPECT_EQ(fake::readBytes(dir.path("data.bin.tmp")), leftover);
    EXPECT_EQ(namesIn(dir.dir()), (std::vector<std::string>{"data.bin", "data.bin.tmp"}));

    // Two leftovers: the third name is used. Success removes only it.
    fake::writeBytes(dir.path("data.bin.tmp.tmp"), leftover2);
    EXPECT_TRUE(read(1));
    EXPECT_EQ(fake::readBytes(file), link.files["Q580T   .DAT"]);
    EXPECT_EQ(fake::readBytes(dir.path("data.bin.tmp")), leftover);
    EXPECT_EQ(fake::readBytes(dir.path("data.bin.tmp.tmp")), leftover2);
    EXPECT_EQ(namesIn(dir.dir()), (std::vector<std::string>{"data.bin", "data.bin.tmp", "data.bin.tmp.tmp"}));
}

TEST_F(Upload, BackupThatCannotBeMadeLeavesThePcFileUntouched) {
    const Bytes old = pattern(100, 1);
    fake::writeBytes(file, old);
    link.files["Q580T   .DAT"] = pattern(300, 4);
    fake::FaultyFiles files;
    files.failBackupCopy = true;
    trans()->setPcFiles(files);
    EXPECT_FALSE(read(1));
    EXPECT_EQ(alerts.messages, std::vector<std::u16string>{u"Can't not open file!"});
    EXPECT_TRUE(link.calls.empty());
    EXPECT_EQ(fake::readBytes(file), old);
    EXPECT_EQ(namesIn(dir.dir()), std::vector<std::string>{"data.bin"});
}

TEST_F(Upload, FailedRestoreKeepsTheBackup) {
    const Bytes old = pattern(100, 1);
    fake::writeBytes(file, old);
    link.files["Q580T   .DAT"] = pattern(300, 4);
    link.failOn("ReadData", 2, 5);
    fake::FaultyFiles files;
    files.failRestoreCopy = true;
    trans()->setPcFiles(files);
    EXPECT_FALSE(read(1));
    EXPECT_EQ(alerts.messages, std::vector<std::u16string>{u"Recieve fail!"});
    EXPECT_EQ(namesIn(dir.dir()), std::vector<std::string>{"data.bin.tmp"});  // no half file
    EXPECT_EQ(fake::readBytes(dir.path("data.bin.tmp")), old);
}

TEST_F(Upload, FileHeldByAnotherOpenIsNotCut) {
    const Bytes old = pattern(100, 1);
    fake::writeBytes(file, old);
    link.files["Q580T   .DAT"] = pattern(300, 4);
    {
        const fake::FileHolder holder(file);
        ASSERT_TRUE(holder.held());
        EXPECT_FALSE(read(1));
    }
    EXPECT_EQ(alerts.messages, std::vector<std::u16string>{u"Can't not open file!"});
    EXPECT_TRUE(link.calls.empty());
    EXPECT_EQ(fake::readBytes(file), old);
    EXPECT_EQ(namesIn(dir.dir()), std::vector<std::string>{"data.bin"});
}

TEST_F(Upload, NullProgressAndUnicodeName) {
    link.files["Q580B   .DAT"] = pattern(1000, 6);
    file = dir.dir() / std::u16string(u"d\u00E4t\u00E4 \u20AC.bin");
    EXPECT_TRUE(ObRead(obj, 3, fake::pathText(file), nullptr));
    EXPECT_EQ(fake::readBytes(file), link.files["Q580B   .DAT"]);
}

#ifndef _WIN32
// A real full disk for the native file layer: a file size limit in a child
// process, where writes past it fail with EFBIG.
TEST_F(Upload, FileSizeLimitInAChild) {
    const Bytes old = pattern(500, 1);
    fake::writeBytes(file, old);
    link.files["Q580T   .DAT"] = pattern(2048, 2);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool ok = read(1);
        const bool message = alerts.messages == std::vector<std::u16string>{u"Write file fail!"};
        ::_exit(!ok && message ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(fake::readBytes(file), old);
    EXPECT_EQ(namesIn(dir.dir()), std::vector<std::string>{"data.bin"});
}
#endif

TEST_F(Upload, DirectoryIsNoPcFile) {
    link.files["Q580T   .DAT"] = pattern(300, 4);
    std::filesystem::create_directory(file);
    EXPECT_FALSE(read(1));
    EXPECT_FALSE(ObWrite(obj, 1, 0, fake::pathText(file), &progress));
    EXPECT_EQ(alerts.messages, std::vector<std::u16string>(2, u"Can't not open file!"));
    EXPECT_TRUE(link.calls.empty());
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_EQ(namesIn(dir.dir()), std::vector<std::string>{"data.bin"});
}

}  // namespace
