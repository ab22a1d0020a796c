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

// Uploads through symbolic and hard links: the file that the name finally
// names is written, a link stays a link, and after a failure every name of
// the old file gives its old bytes.
TEST_F(Upload, ThroughLinksEveryNameKeepsItsBytes) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;  // in the scratch folder
        const char* name;                             // the name given to the upload
        std::vector<std::string> names;               // the names that must give the result
        std::vector<std::string> symlinks;            // names that must still be links
    } cases[] = {
        {"symbolic link", [](const fs::path& d) { fs::create_symlink("target.dat", d / "link.dat"); },
         "link.dat", {"link.dat", "target.dat"}, {"link.dat"}},
        {"chain of links into a folder",
         [](const fs::path& d) {
             fs::create_directory(d / "sub");
             fs::rename(d / "target.dat", d / "sub" / "target.dat");
             fs::create_symlink("sub/target.dat", d / "b.dat");
             fs::create_symlink(d / "b.dat", d / "a.dat");
         },
         "a.dat", {"a.dat", "b.dat", "sub/target.dat"}, {"a.dat", "b.dat"}},
        {"second hard link", [](const fs::path& d) { fs::create_hard_link(d / "target.dat", d / "other.dat"); },
         "target.dat", {"target.dat", "other.dat"}, {}},
        {"hard link and a symbolic link to it",
         [](const fs::path& d) {
             fs::create_hard_link(d / "target.dat", d / "other.dat");
             fs::create_symlink("other.dat", d / "link.dat");
         },
         "link.dat", {"link.dat", "other.dat", "target.dat"}, {"link.dat"}},
    };
    for (const bool fails : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (fails ? ", fourth block fails" : ", success"));
            fake::TempDir d;
            const Bytes old = pattern(3000, 9);
            fake::writeBytes(d.path("target.dat"), old);
            try {
                c.make(d.dir());
            } catch (const fs::filesystem_error& e) {
                GTEST_SKIP() << "links cannot be made here: " << e.what();
            }
            const auto before = namesIn(d.dir());
            FakeLink l;
            l.files["Q580T   .DAT"] = pattern(2048, 1);
            if (fails) l.failOn("ReadData", 4, 5);
            make(u"Q580");
            EXPECT_EQ(ObRead(obj, 1, fake::pathText(d.path(c.name)), &progress), !fails);
            const Bytes& expected = fails ? old : l.files["Q580T   .DAT"];
            for (const std::string& n : c.names) EXPECT_EQ(fake::readBytes(d.path(n)), expected) << n;
            for (const std::string& n : c.symlinks) EXPECT_TRUE(fs::is_symlink(d.path(n))) << n;
            EXPECT_EQ(namesIn(d.dir()), before);  // no backup left, nothing else made
        }
    }
}

// A link to a file that does not exist yet: the upload creates the file it
// points to, and a failed one leaves the link as it found it.
TEST_F(Upload, DanglingLinkGetsItsTargetOrStaysAsItWas) {
    namespace fs = std::filesystem;
    try {
        fs::create_symlink("target.dat", dir.path("link.dat"));
    } catch (const fs::filesystem_error& e) {
        GTEST_SKIP() << "links cannot be made here: " << e.what();
    }
    link.files["Q580T   .DAT"] = pattern(700, 1);
    link.failOn("ReadData", 2, 5);
    EXPECT_FALSE(ObRead(obj, 1, fake::pathText(dir.path("link.dat")), &progress));
    EXPECT_TRUE(fs::is_symlink(dir.path("link.dat")));
    EXPECT_EQ(namesIn(dir.dir()), std::vector<std::string>{"link.dat"});
    EXPECT_TRUE(ObRead(obj, 1, fake::pathText(dir.path("link.dat")), &progress));
    EXPECT_TRUE(fs::is_symlink(dir.path("link.dat")));
    EXPECT_EQ(fake::readBytes(dir.path("target.dat")), link.files["Q580T   .DAT"]);
}

// A PC file whose backup cannot be made is not touched. Only a file that
// does not exist has no backup to make: one that exists but cannot be
// opened for reading (held by another program, no read access) is left
// alone too, even when it could be opened for writing.
TEST_F(Upload, AFileThatCannotBeBackedUpIsLeftAlone) {
    struct Case {
        const char* what;
        bool fake::FaultyFiles::*fault;
    } cases[] = {
        {"backup copy fails", &fake::FaultyFiles::failBackupCopy},
        {"file cannot be opened for reading", &fake::FaultyFiles::failOpenRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes old = pattern(100, 1);
        fake::writeBytes(file, old);
        FakeLink l;
        l.files["Q580T   .DAT"] = pattern(300, 4);
        fake::AlertRecorder a;
        make(u"Q580");
        fake::FaultyFiles files;
        files.*c.fault = true;
        trans()->setPcFiles(files);
        EXPECT_FALSE(read(1));
        EXPECT_EQ(a.messages, std::vector<std::u16string>{u"Can't not open file!"});
        EXPECT_TRUE(l.calls.empty());
        EXPECT_EQ(fake::readBytes(file), old);
        EXPECT_EQ(namesIn(dir.dir()), std::vector<std::string>{"data.bin"});
        EXPECT_EQ(files.open, 0);

        // With no such file there is nothing to keep, and the upload goes on.
        std::filesystem::remove(file);
        EXPECT_TRUE(read(1));
        EXPECT_EQ(fake::readBytes(file), l.files["Q580T   .DAT"]);
    }
}

// A read-only PC file: the upload cannot write it (unless the system lets
// this user write anyway) and leaves no backup behind on any path; on
// Windows a backup copied from it is read-only too unless made writable.
TEST_F(Upload, AReadOnlyFileLeavesNoBackupBehind) {
    namespace fs = std::filesystem;
    const Bytes old = pattern(100, 1);
    link.files["Q580T   .DAT"] = pattern(300, 4);
    for (const int failAt : {0, 1}) {
        SCOPED_TRACE(failAt);
        fake::writeBytes(file, old);
        fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        FakeLink l;
        l.files = link.files;
        if (failAt != 0) l.failOn("ReadData", failAt, 5);
        make(u"Q580");
        const bool ok = read(1);
        EXPECT_EQ(namesIn(dir.dir()), std::vector<std::string>{"data.bin"});
        if (!ok) {
            EXPECT_EQ(fake::readBytes(file), old);
        }
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        fs::remove(file);
    }
}

#ifndef _WIN32
// The same on the real file system: a file with write access only.
TEST_F(Upload, AWriteOnlyFileIsLeftAlone) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const Bytes old = pattern(100, 1);
    fake::writeBytes(file, old);
    std::filesystem::permissions(file, std::filesystem::perms::owner_write);
    link.files["Q580T   .DAT"] = pattern(300, 4);
    link.failOn("ReadData", 1, 5);
    EXPECT_FALSE(read(1));
    EXPECT_EQ(alerts.messages, std::vector<std::u16string>{u"Can't not open file!"});
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    EXPECT_EQ(fake::readBytes(file), old);
    EXPECT_EQ(namesIn(dir.dir()), std::vector<std::string>{"data.bin"});
}

// A name with no exact path on this system (an unpaired surrogate) is
// refused: no file is created under another name.
TEST_F(Upload, ANameWithoutAnExactPathIsRefused) {
    link.files["Q580T   .DAT"] = pattern(300, 4);
    for (const char16_t unit : {char16_t(0xD800), char16_t(0xDCE9)}) {
        const std::u16string name = dir.dir().u16string() + u"/caf" + unit + u".dat";
        EXPECT_FALSE(ObRead(obj, 1, fake::text(name), &progress));
        EXPECT_FALSE(ObWrite(obj, 1, 0, fake::text(name), &progress));
    }
    EXPECT_EQ(alerts.messages, std::vector<std::u16string>(4, u"Can't not open file!"));
    EXPECT_TRUE(link.calls.empty());
    EXPECT_TRUE(namesIn(dir.dir()).empty());
}
#endif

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
