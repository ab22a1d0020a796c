// Download (ObWrite): call order, the prepared head, the blocks, progress,
// and every failure with what the device got.
#include <gtest/gtest.h>

#include <functional>

#include "fake_link.hpp"
#include "transfer_fixture.hpp"
#include "trans.hpp"

using fake::FakeLink;
using Calls = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

namespace {

// Drives ObWrite against a scripted device and checks the call log, the image the device received,
// the progress values and the alerts. Each test makes an object for a model, places device files
// in link.files and then downloads a PC file, mostly through the write helper. The head of the
// device's program is read first and steers the rest: index 0 can go on without it, while the data
// files at indexes 1 to 4 need it. Expected checksums are worked out here by checksumOf,
// separately from the code under test.
const std::vector<uint16_t> kQ580Match{0x0015, 0x0001, 0, 0};
const std::vector<uint16_t> kK410Match{0x4B, 0x45, 0x52, 0x4E};

// The checksum that makes the body's little-endian words (zero-padded) sum to 0.
uint32_t checksumOf(const Bytes& file) {
    uint32_t sum = 0;
    // Shifting each byte to its place in its word gives the same sum as adding whole words, and
    // bytes missing from the last word add nothing. Starting at 64 leaves out the head, which
    // holds the checksum itself.
    for (size_t i = 64; i < file.size(); ++i) sum += uint32_t{file[i]} << (8 * ((i - 64) % 4));
    return 0u - sum;
}

uint32_t le32(const Bytes& b, size_t at) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted left by 24 would
    // not fit in an int.
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

Bytes pattern(size_t size, uint8_t salt) { return fake::pattern(size, salt, 13); }

class Download : public fake::TransferTest {
protected:
    // The third ObWrite argument must have no effect: ProgramOfQ580 passes 0x7FFF1234 and still
    // expects the usual calls.
    bool write(int32_t index, const Bytes& contents, int32_t ignored = 0) {
        fake::writeBytes(file, contents);
        return ObWrite(obj, index, ignored, fake::pathText(file), &progress);
    }

    // One path serves every write of a test, and new contents replace the old ones, even when they
    // are shorter.
    std::filesystem::path file = dir.path("pc.bin");
};

TEST_F(Download, ProgramOfQ580) {
    make(u"Q580");
    const Bytes device = fake::programFile("Q580", kQ580Match, 4096);
    link.files["Q580    .EXE"] = device;
    Bytes pc = fake::programFile("Q580new", kQ580Match, 5000);
    pc[60] = pc[61] = 0x77;  // replaced by the checksum
    link.watched = &progress;
    ASSERT_TRUE(write(0, pc, 0x7FFF1234));

    Calls expected{"BeforeCommand",    "SetTimeOut(100)",  "Read_File(Q580    ,EXE)", "SetTimeOut(2000)",
                   "ReadData(0,64)",   "AfterRead",        "SetTimeOut(8000)",       "Delete_File(Q580    ,EXE)",
                   "SetTimeOut(100)",  "Write_File(Q580    ,EXE,0x08004000,237568)", "SetTimeOut(50)"};
    // The whole region is sent whatever the file's size: 237568 / 256 = 928 blocks, the same count
    // as the progress entries checked below.
    for (uint32_t offset = 0; offset < 237568; offset += 256) expected.push_back("WriteData(" + std::to_string(offset) + ",256)");
    EXPECT_EQ(link.calls, expected);

    // The device got the PC file with its checksum, zero-filled to the region.
    const Bytes& image = link.written.image;
    ASSERT_EQ(image.size(), 237568u);
    EXPECT_TRUE(std::equal(pc.begin(), pc.begin() + 60, image.begin()));
    EXPECT_EQ(le32(image, 60), checksumOf(pc));
    EXPECT_TRUE(std::equal(pc.begin() + 64, pc.end(), image.begin() + 64));
    EXPECT_TRUE(std::all_of(image.begin() + 5000, image.end(), [](uint8_t b) { return b == 0; }));
    uint32_t sum = 0;
    for (size_t i = 64; i < image.size(); i += 4) sum += le32(image, i);
    EXPECT_EQ(sum + le32(image, 60), 0u);

    // Progress: not reset; seen before each block, so entry k shows the value after block k-1
    // (the first entry is the head read).
    link.progressSeen.erase(link.progressSeen.begin());
    ASSERT_EQ(link.progressSeen.size(), 928u);
    EXPECT_EQ(link.progressSeen[0], -7);
    EXPECT_TRUE(std::all_of(link.progressSeen.begin() + 1, link.progressSeen.begin() + 10, [](int32_t p) { return p == 0; }));
    // Progress is the blocks sent times 100 over 928, rounded down. Nine blocks give 900 / 928 = 0
    // and ten give 1000 / 928 = 1. The last entry follows 927 blocks and shows 99, so 100 appears
    // only after the final block.
    EXPECT_EQ(link.progressSeen[10], 1);
    EXPECT_EQ(link.progressSeen.back(), 99);
    EXPECT_EQ(progress, 100);
    EXPECT_TRUE(alerts.messages.empty());
    EXPECT_EQ(fake::readBytes(file), pc);  // the PC file is only read
}

TEST_F(Download, DataFileTakesDeviceProgramHead) {
    make(u"Q580");
    const Bytes device = fake::programFile("Q580 scanner", kQ580Match, 1024);
    link.files["Q580    .EXE"] = device;
    link.files["Q580U   .DAT"] = Bytes(2048, 1);
    const Bytes pc = pattern(64 + 237, 9);  // a body that ends inside a word
    link.watched = &progress;
    ASSERT_TRUE(write(2, pc));

    EXPECT_EQ(link.callsWithout({"WriteData"}),
              (Calls{"BeforeCommand", "SetTimeOut(100)", "Read_File(Q580    ,EXE)", "SetTimeOut(2000)", "ReadData(0,64)",
                     "AfterRead", "SetTimeOut(2000)", "Delete_File(Q580U   ,DAT)", "SetTimeOut(100)",
                     "Write_File(Q580U   ,DAT,0x0803E800,2048)", "SetTimeOut(50)"}));
    EXPECT_EQ(link.written.blocks, 8u);

    const Bytes& image = link.written.image;
    // A data file is sent under the device program's head, not under its own first 64 bytes. The
    // copy gets the row's letter at byte 12, zeros in bytes 13 to 39, the type at byte 40 and the
    // PC file's checksum in bytes 60 to 63. In the name \"Q580 scanner\", which starts at byte 8,
    // the U replaces the space and the rest is cleared, leaving Q580U.
    Bytes head(device.begin(), device.begin() + 64);
    head[12] = 'U';
    std::fill(head.begin() + 13, head.begin() + 40, 0);
    head[40] = 0x92;
    const uint32_t sum = checksumOf(pc);
    for (int i = 0; i < 4; ++i) head[60 + i] = static_cast<uint8_t>(sum >> (8 * i));
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 64), head);
    EXPECT_EQ(std::string(image.begin() + 8, image.begin() + 13), "Q580U");
    EXPECT_TRUE(std::equal(pc.begin() + 64, pc.end(), image.begin() + 64));
    EXPECT_TRUE(std::all_of(image.begin() + static_cast<long>(pc.size()), image.end(), [](uint8_t b) { return b == 0; }));

    // The head read and the first block both see the untouched -7. After that each of the 8 blocks
    // adds 12.5, rounded down: three blocks give 300 / 8 = 37.
    EXPECT_EQ(link.progressSeen, (std::vector<int32_t>{-7, -7, 12, 25, 37, 50, 62, 75, 87}));
    EXPECT_EQ(progress, 100);
}

TEST_F(Download, LettersOfTheDataRows) {
    make(u"Q580");
    link.files["Q580    .EXE"] = fake::programFile("Q580", kQ580Match, 256);
    const char letters[] = {'T', 'U', 'B', 'S'};
    const uint8_t types[] = {0x93, 0x92, 0x91, 0x90};
    for (int32_t index = 1; index <= 4; ++index) {
        ASSERT_TRUE(write(index, pattern(100, 1)));
        // Rows start at index 1 and the arrays at 0. Index 2 therefore expects U at byte 12 and
        // 0x92 at byte 40, as in the test above.
        EXPECT_EQ(link.written.image[12], letters[index - 1]);
        EXPECT_EQ(link.written.image[40], types[index - 1]);
    }
}

TEST_F(Download, KernelKeepsItsOwnBytesAfterTheHead) {
    make(u"K410");
    ObSetExType(obj, 1);
    link.files["KERNEL  .EXE"] = fake::programFile("K410-Kernel", {9, 9, 9, 9}, 512);
    const Bytes pc = pattern(1000, 3);
    link.watched = &progress;
    ASSERT_TRUE(write(0, pc));
    // These positions follow the eleven opening calls listed in ProgramOfQ580: 9 is Write_File,
    // and 6 is the time-out set for the delete, 4000 here against 8000 for the Q580 program.
    EXPECT_EQ(link.calls[9], "Write_File(KERNEL  ,EXE,0x08003000,81920)");
    EXPECT_EQ(link.calls[6], "SetTimeOut(4000)");
    const Bytes& image = link.written.image;
    ASSERT_EQ(image.size(), 81920u);
    // Bytes 64-127 of the first block are the file's, covered by the checksum.
    EXPECT_TRUE(std::equal(pc.begin() + 64, pc.end(), image.begin() + 64));
    EXPECT_EQ(le32(image, 60), checksumOf(pc));
    EXPECT_EQ(link.progressSeen.size(), 1u + 320u);  // the head read, then the blocks
    EXPECT_EQ(link.progressSeen.back(), 99);
    EXPECT_EQ(progress, 100);
}

TEST_F(Download, ChecksumCases) {
    make(u"Q580");
    // ExType 1 lets index 0 send files whose heads do not match the device program, so the heads
    // below can be zeros or plain patterns.
    ObSetExType(obj, 1);
    link.files["Q580    .EXE"] = fake::programFile("Q580", kQ580Match, 256);

    Bytes pc(72, 0);
    pc[64] = 1;
    pc[68] = 2;
    ASSERT_TRUE(write(0, pc));
    // The body words are 1 and 2, so the checksum is 0 - 3 = 0xFFFFFFFD, stored low byte first.
    EXPECT_EQ(Bytes(link.written.image.begin() + 60, link.written.image.begin() + 64), (Bytes{0xFD, 0xFF, 0xFF, 0xFF}));

    // Exactly a head: checksum 0, then zeros only.
    pc = pattern(64, 5);
    ASSERT_TRUE(write(0, pc));
    EXPECT_TRUE(std::equal(pc.begin(), pc.begin() + 60, link.written.image.begin()));
    EXPECT_EQ(le32(link.written.image, 60), 0u);
    EXPECT_TRUE(std::all_of(link.written.image.begin() + 64, link.written.image.end(), [](uint8_t b) { return b == 0; }));

    // Shorter than a head: the missing head bytes are 0.
    pc = pattern(20, 5);
    ASSERT_TRUE(write(0, pc));
    EXPECT_TRUE(std::equal(pc.begin(), pc.end(), link.written.image.begin()));
    // A file without a body has checksum 0, so bytes 60 to 63 are zero as well and the check can
    // run from byte 20 to the end.
    EXPECT_TRUE(std::all_of(link.written.image.begin() + 20, link.written.image.end(), [](uint8_t b) { return b == 0; }));

    // Body of 1 to 3 bytes: the missing high bytes count as 0.
    for (size_t body : {1u, 2u, 3u, 5u}) {
        pc = Bytes(64 + body, 0xFF);
        ASSERT_TRUE(write(0, pc));
        uint32_t word = 0;
        for (size_t i = 0; i < std::min<size_t>(body, 4); ++i) word |= 0xFFu << (8 * i);
        // The sum wraps at 32 bits. With 5 bytes, the words 0xFFFFFFFF and 0xFF add up to 0xFE, so
        // the checksum is 0xFFFFFF02; with 1 byte it is 0 - 0xFF = 0xFFFFFF01.
        const uint32_t expected = 0u - (word + (body > 4 ? 0xFFu : 0u));
        EXPECT_EQ(le32(link.written.image, 60), expected) << body;
    }
}

TEST_F(Download, LongerFileIsCutButFullyChecksummed) {
    make(u"Q580");
    link.files["Q580    .EXE"] = fake::programFile("Q580", kQ580Match, 256);
    const Bytes pc = pattern(3000, 11);
    ASSERT_TRUE(write(1, pc));
    EXPECT_EQ(link.written.blocks, 8u);
    EXPECT_EQ(link.written.image.size(), 2048u);
    // The region takes 2048 bytes, but the checksum also counts bytes 2048 to 2999, which are not
    // sent.
    EXPECT_EQ(le32(link.written.image, 60), checksumOf(pc));
    EXPECT_TRUE(std::equal(pc.begin() + 64, pc.begin() + 2048, link.written.image.begin() + 64));
}

TEST_F(Download, ProgramWithoutDeviceProgramGoesOnWithoutComparison) {
    make(u"Q580");
    // The PC file's match words differ from those of a Q580 program, yet it is accepted because
    // the device has no program to compare it with. The failed Read_File costs one GetError, and
    // the download moves on to the delete.
    ASSERT_TRUE(write(0, fake::programFile("Q580", {7, 7, 7, 7}, 300)));
    EXPECT_EQ(link.callsWithout({"WriteData"}),
              (Calls{"BeforeCommand", "SetTimeOut(100)", "Read_File(Q580    ,EXE)", "GetError", "SetTimeOut(8000)",
                     "Delete_File(Q580    ,EXE)", "SetTimeOut(100)", "Write_File(Q580    ,EXE,0x08004000,237568)",
                     "SetTimeOut(50)"}));
}

// One way for a download to fail. The script alters the fake device before the run, and lastCalls
// is compared only with the tail of the log, so a row lists just the calls around its failure.
struct FailureRow {
    const char* what;
    int32_t index;
    std::function<void(FakeLink&)> script;
    const char16_t* message;           // empty: no message
    std::vector<std::string> lastCalls;  // the calls the device saw last
    uint32_t blocks;                   // blocks the device got
    bool deviceFileKept;               // the old device file is still there
    int32_t progressAfter;
};

TEST_F(Download, FailureTable) {
    // failOn names a call, which occurrence of it fails, and the error code. For blocks the code
    // decides the message: 5, 0x88 and 0 give three different results. Failing the fourth
    // WriteData means offset 768 with three blocks delivered, so progress stays at 300 / 8 = 37.
    // Once Delete_File has succeeded, the old device file is gone whatever fails next.
    const std::vector<FailureRow> rows = {
        {"data file, no device program", 1, [](FakeLink& l) { l.files.erase("Q580    .EXE"); }, u"Get filehead fail!",
         {"Read_File(Q580    ,EXE)", "GetError"}, 0, true, -7},
        {"data file, device head read fails", 1, [](FakeLink& l) { l.failOn("ReadData", 1, 5); },
         u"Get filehead fail!", {"ReadData(0,64)", "AfterRead"}, 0, true, -7},
        {"program refused", 0, [](FakeLink&) {}, u"File type error!", {"ReadData(0,64)", "AfterRead"}, 0, true, -7},
        {"Delete_File fails", 1, [](FakeLink& l) { l.failOn("Delete_File", 1, 0x86); }, u"Delete file fail!",
         {"SetTimeOut(2000)", "Delete_File(Q580T   ,DAT)"}, 0, true, -7},
        {"Write_File fails", 1, [](FakeLink& l) { l.failOn("Write_File", 1, 0x90); }, u"Write file fail!",
         {"SetTimeOut(100)", "Write_File(Q580T   ,DAT,0x0803E000,2048)"}, 0, false, -7},
        {"first block fails", 1, [](FakeLink& l) { l.failOn("WriteData", 1, 5); }, u"Recieve fail!",
         {"WriteData(0,256)", "GetError"}, 0, false, -7},
        {"fourth block fails", 1, [](FakeLink& l) { l.failOn("WriteData", 4, 0x88); }, u"Checksum error!",
         {"WriteData(768,256)", "GetError"}, 3, false, 37},
        {"block fails without a message", 1, [](FakeLink& l) { l.failOn("WriteData", 2, 0); }, u"",
         {"WriteData(256,256)", "GetError"}, 1, false, 12},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh fake and alert recorder for each row keep call counts, files and messages from
        // carrying over.
        FakeLink l;
        // The device program carries other match words than the PC file sent below. That alone
        // makes the index 0 row fail, while data files are not affected by the difference.
        l.files["Q580    .EXE"] = fake::programFile("Q580", kK410Match, 256);
        l.files["Q580T   .DAT"] = Bytes(16, 1);
        row.script(l);
        fake::AlertRecorder a;
        make(u"Q580");
        fake::FaultyFiles files;
        trans()->setPcFiles(files);
        // Reset for each row, so a failure before the first finished block must leave -7 in place.
        progress = -7;
        EXPECT_FALSE(write(row.index, fake::programFile("Q580", kQ580Match, 700)));
        EXPECT_EQ(a.messages, row.message[0] ? std::vector<std::u16string>{row.message} : std::vector<std::u16string>{});
        ASSERT_GE(l.calls.size(), row.lastCalls.size());
        EXPECT_EQ(Calls(l.calls.end() - static_cast<long>(row.lastCalls.size()), l.calls.end()), row.lastCalls);
        EXPECT_EQ(l.written.blocks, row.blocks);
        EXPECT_EQ(l.files.count("Q580T   .DAT") == 1, row.deviceFileKept);
        EXPECT_EQ(progress, row.progressAfter);
        EXPECT_EQ(files.open, 0);  // the PC file is closed
        // The object was given files, which ends with this pass, so it is released here; clearing
        // obj keeps the released pointer from being used again.
        ReleaseObj(obj);
        obj = nullptr;
    }
}

TEST_F(Download, RefusedBeforeTheFileIsOpened) {
    make(u"Q580");
    // The path does not exist either, but the index is checked first, so these two calls report
    // the file type. Only the valid index 1 gets as far as the open error.
    for (int32_t index : {-1, 5}) EXPECT_FALSE(ObWrite(obj, index, 0, fake::pathText(dir.path("missing")), &progress));
    EXPECT_FALSE(ObWrite(obj, 1, 0, fake::pathText(dir.path("missing")), &progress));
    EXPECT_TRUE(link.calls.empty());
    EXPECT_EQ(alerts.messages,
              (std::vector<std::u16string>{u"File type error!", u"File type error!", u"Can't not open file!"}));
    EXPECT_EQ(progress, -7);
}

TEST_F(Download, FileHeldByAnotherOpenIsRefused) {
    make(u"Q580");
    fake::writeBytes(file, pattern(100, 1));
    const fake::FileHolder holder(file);
    ASSERT_TRUE(holder.held());
    EXPECT_FALSE(ObWrite(obj, 1, 0, fake::pathText(file), &progress));
    EXPECT_EQ(alerts.messages, std::vector<std::u16string>{u"Can't not open file!"});
    EXPECT_TRUE(link.calls.empty());
}

TEST_F(Download, PcReadErrorsEndWithReadFileFail) {
    link.files["Q580    .EXE"] = fake::programFile("Q580", kQ580Match, 256);
    // readAt and seekAt give the number, counted from 1, of the PC file read or seek that fails; 0
    // leaves it working. The block case has its read number worked out in the loop.
    struct Case {
        const char* what;
        int readAt, seekAt;
        uint32_t blocksSent;
    } cases[] = {
        {"head read", 1, 0, 0},
        {"checksum read", 2, 0, 0},
        {"seek to the body", 0, 1, 0},
        {"seek back to the start", 0, 2, 0},
        {"third block read", 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make(u"Q580");
        fake::FaultyFiles files;
        files.failReadAt = c.readAt;
        files.failSeekAt = c.seekAt;
        // For two sent blocks this gives 2 + 1 + 2 + 1 = 6: one head read, two checksum reads, two
        // good blocks, then the failing one. The third block starts at byte 512, past the end of
        // the 400-byte file, and is still read before it is sent.
        if (c.blocksSent > 0) files.failReadAt = 2 + 1 + static_cast<int>(c.blocksSent) + 1;  // head, 2 checksum reads, blocks
        trans()->setPcFiles(files);
        alerts.messages.clear();
        // The link and the alerts last for the whole test, so the previous case's blocks and
        // messages are cleared first.
        link.written = {};
        EXPECT_FALSE(write(1, pattern(400, 2)));
        EXPECT_EQ(alerts.messages, std::vector<std::u16string>{u"Read file fail!"});
        EXPECT_EQ(link.written.blocks, c.blocksSent);
        EXPECT_EQ(files.open, 0);
        ReleaseObj(obj);
        obj = nullptr;
    }
}

TEST_F(Download, NullProgressCellIsAccepted) {
    make(u"Q580");
    link.files["Q580    .EXE"] = fake::programFile("Q580", kQ580Match, 256);
    fake::writeBytes(file, pattern(300, 4));
    EXPECT_TRUE(ObWrite(obj, 3, 0, fake::pathText(file), nullptr));
    // The 300 bytes are filled up to the 2048-byte region, so 8 blocks go out with no cell to
    // report to.
    EXPECT_EQ(link.written.blocks, 8u);
}

}  // namespace
