// End to end: the host's table of Wirelane exports installed into Ferrix
// objects, both libraries loaded at run time, over a pseudo-terminal to the
// emulator.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_support.hpp"
#include "device/image.hpp"
#include "device/libs.hpp"
#include "scansim/pty_server.hpp"

namespace {

namespace m = scan::models;
using Bytes = std::vector<uint8_t>;
using e2e::TempDir;

// Progress recording: the value of the caller's cell each time a block is
// about to be moved (so after the block before it), through table entries
// that wrap Wirelane's.
int32_t* g_cell = nullptr;
std::vector<int32_t> g_seen;
decltype(&::WriteData) g_writeData = nullptr;
decltype(&::ReadData) g_readData = nullptr;

bool SCAN_CALL recordingWriteData(uint32_t position, const uint8_t* data, uint32_t count) {
    g_seen.push_back(*g_cell);
    return g_writeData(position, data, count);
}
bool SCAN_CALL recordingReadData(uint32_t* block, uint8_t* buffer, uint32_t count) {
    g_seen.push_back(*g_cell);
    return g_readData(block, buffer, count);
}

class TransferE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { libs_ = new scanlink::Libraries(scanlink::programDir()); }
    static void TearDownTestSuite() {
        delete libs_;
        libs_ = nullptr;
    }
    void TearDown() override {
        // Wirelane keeps its one port open until OffLink, and a later link
        // would go out on it: every test ends with the port closed.
        if (obj_) fx().ObOffLink(obj_->get());
        obj_.reset();
        if (server_) server_->stop();
        libs_->alerts().take();
    }

    void startDevice(const std::string& model, const std::string& linkCode = "") {
        scansim::PtyServer::Options o;
        o.model = model;
        o.linkCode = linkCode;
        o.store = store_.path();
        server_ = std::make_unique<scansim::PtyServer>(o);
        server_->start();
    }

    TransObject* object(const std::string& model, bool exType = false) {
        obj_ = std::make_unique<scanlink::TransferObject>(*libs_, model, server_->path(), 115200, exType);
        return obj_->get();
    }

    const scanlink::FerrixApi& fx() const { return libs_->fx(); }
    std::string message() { return libs_->alerts().take(); }

    // Links an object of `model` with the device already started.
    TransObject* linked(const std::string& model, bool exType = false) {
        TransObject* o = object(model, exType);
        EXPECT_TRUE(fx().ObPLink(o)) << message();
        return o;
    }

    bool write(TransObject* o, int index, const std::filesystem::path& file, int32_t* progress = nullptr) {
        int32_t local = 0;
        return fx().ObWrite(o, index, 0x5A5A, libs_->text(file.string()), progress != nullptr ? progress : &local);
    }
    bool read(TransObject* o, int index, const std::filesystem::path& file, int32_t* progress = nullptr) {
        int32_t local = 0;
        return fx().ObRead(o, index, libs_->text(file.string()), progress != nullptr ? progress : &local);
    }

    Bytes stored(const std::string& name) { return e2e::readBytes(store_ / name); }

    // Puts a program with the given match code on the device through a download.
    Bytes putProgram(TransObject* o, uint16_t match, size_t size = 4000) {
        const Bytes program = e2e::programFile(size, match, match);
        e2e::writeBytes(pc_ / "program.bin", program);
        EXPECT_TRUE(write(o, 0, pc_ / "program.bin")) << message();
        return program;
    }

    inline static scanlink::Libraries* libs_ = nullptr;
    TempDir store_;
    TempDir pc_;
    std::unique_ptr<scansim::PtyServer> server_;
    std::unique_ptr<scanlink::TransferObject> obj_;
};

TEST_F(TransferE2E, DetectionFindsTheModelWhoseCodeTheDeviceAccepts) {
    for (const std::string model : {"K410", "Q580"}) {
        startDevice(model);
        EXPECT_EQ(libs_->takeText(fx().OnAskType(object("Q580"))), model);
        obj_.reset();
        server_->stop();
        EXPECT_EQ(server_->inspect([](scansim::Device& d) { return d.history().front(); }), m::OpLink);
    }
    // A device that knows neither code: empty answer, and nothing shown.
    startDevice("Q580", "NOBODY!!");
    EXPECT_EQ(libs_->takeText(fx().OnAskType(object("K410"))), "");
    EXPECT_EQ(message(), "");
}

TEST_F(TransferE2E, AWrongLinkCodeIsAPasswordError) {
    startDevice("Q580", "OTHERCOD");
    EXPECT_FALSE(fx().ObPLink(object("Q580")));
    EXPECT_EQ(message(), "Password error!");
}

TEST_F(TransferE2E, Q580ProgramAndDataFilesAreStoredWithTheirPreparedHeadsAndUploadUnchanged) {
    startDevice("Q580");
    TransObject* o = linked("Q580");
    const Bytes program = putProgram(o, 0x0015, 5001);

    // The program: its own head with the body checksum, zero-filled to the region.
    const Bytes device = stored("Q580.EXE");
    ASSERT_EQ(device.size(), m::kQ580Files[0].regionSize);
    const auto programHead = scanlink::preparedHead(program, m::kQ580Files[0], 0, std::nullopt);
    EXPECT_EQ(device, scanlink::expectedImage(program, m::kQ580Files[0], *programHead));
    EXPECT_EQ(m::getLe32(device.data() + 60), scanlink::bodyChecksum(program));

    // A data file gets the device program's head with its letter and type.
    Bytes data = e2e::pattern(1234, 7);
    e2e::writeBytes(pc_ / "u.dat", data);
    ASSERT_TRUE(write(o, 2, pc_ / "u.dat")) << message();
    const Bytes u = stored("Q580U.DAT");
    ASSERT_EQ(u.size(), 2048u);
    EXPECT_TRUE(std::equal(u.begin(), u.begin() + 12, device.begin()));
    EXPECT_EQ(u[12], 'U');
    EXPECT_TRUE(std::all_of(u.begin() + 13, u.begin() + 40, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(u[40], 0x92);
    EXPECT_TRUE(std::equal(u.begin() + 41, u.begin() + 60, device.begin() + 41));
    EXPECT_EQ(m::getLe32(u.data() + 60), scanlink::bodyChecksum(data));
    EXPECT_TRUE(std::equal(u.begin() + 64, u.begin() + 1234, data.begin() + 64));
    EXPECT_TRUE(std::all_of(u.begin() + 1234, u.end(), [](uint8_t b) { return b == 0; }));

    // Upload gives back exactly what the device holds.
    ASSERT_TRUE(read(o, 2, pc_ / "u-back.dat")) << message();
    EXPECT_EQ(e2e::readBytes(pc_ / "u-back.dat"), u);
    ASSERT_TRUE(read(o, 0, pc_ / "program-back.bin")) << message();
    EXPECT_EQ(e2e::readBytes(pc_ / "program-back.bin"), device);
    fx().ObOffLink(o);
    EXPECT_EQ(message(), "");
}

TEST_F(TransferE2E, K410KernelKeepsItsOwnBytesAfterTheHead) {
    startDevice("K410");
    TransObject* o = linked("K410");
    Bytes kernel = e2e::programFile(0x14000 + 300, 0x004B, 3);  // longer than the region: cut
    // The checksum covers the whole body, so the part beyond the region is zero here.
    std::fill(kernel.begin() + 0x14000, kernel.end(), uint8_t{0});
    e2e::writeBytes(pc_ / "kernel.bin", kernel);
    ASSERT_TRUE(write(o, 0, pc_ / "kernel.bin")) << message();
    const Bytes device = stored("KERNEL.EXE");
    ASSERT_EQ(device.size(), 0x14000u);
    EXPECT_TRUE(std::equal(device.begin(), device.begin() + 60, kernel.begin()));
    EXPECT_EQ(m::getLe32(device.data() + 60), scanlink::bodyChecksum(kernel));
    EXPECT_TRUE(std::equal(device.begin() + 64, device.end(), kernel.begin() + 64));
    const auto head = scanlink::preparedHead(kernel, m::kK410Files[0], 0, std::nullopt);
    EXPECT_EQ(device, scanlink::expectedImage(kernel, m::kK410Files[0], *head));
    ASSERT_TRUE(read(o, 0, pc_ / "kernel-back.bin")) << message();
    EXPECT_EQ(e2e::readBytes(pc_ / "kernel-back.bin"), device);
    EXPECT_TRUE(fx().ObDelete(o, 0)) << message();
    EXPECT_FALSE(std::filesystem::exists(store_ / "KERNEL.EXE"));
}

TEST_F(TransferE2E, AProgramWithAnotherMatchCodeIsRefusedUnlessExTypeIsSet) {
    startDevice("Q580");
    TransObject* o = linked("Q580");
    putProgram(o, 0x0015);
    const Bytes before = stored("Q580.EXE");
    e2e::writeBytes(pc_ / "other.bin", e2e::programFile(3000, 0x004B, 9));
    EXPECT_FALSE(write(o, 0, pc_ / "other.bin"));
    EXPECT_EQ(message(), "File type error!");
    EXPECT_EQ(stored("Q580.EXE"), before);

    fx().ObSetExType(o, 1);
    EXPECT_TRUE(write(o, 0, pc_ / "other.bin")) << message();
    EXPECT_NE(stored("Q580.EXE"), before);
}

TEST_F(TransferE2E, ADataFileNeedsAProgramOnTheDevice) {
    startDevice("Q580");
    TransObject* o = linked("Q580");
    e2e::writeBytes(pc_ / "t.dat", Bytes(100, 1));
    EXPECT_FALSE(write(o, 1, pc_ / "t.dat"));
    EXPECT_EQ(message(), "Get filehead fail!");
    EXPECT_FALSE(std::filesystem::exists(store_ / "Q580T.DAT"));
}

TEST_F(TransferE2E, TheDeviceRefusesABodyChecksumThatDoesNotHoldOverTheRegion) {
    // The checksum covers the whole PC file; a file longer than the region
    // whose tail is not zero therefore fails the device's check.
    startDevice("Q580");
    TransObject* o = linked("Q580");
    putProgram(o, 0x0015);
    Bytes data = e2e::pattern(2048 + 64, 4);
    data.back() = 0x77;
    e2e::writeBytes(pc_ / "long.dat", data);
    EXPECT_FALSE(write(o, 3, pc_ / "long.dat"));
    EXPECT_EQ(message(), "Checksum error!");
    EXPECT_FALSE(std::filesystem::exists(store_ / "Q580B.DAT"));
}

TEST_F(TransferE2E, ProgressRisesPerBlockAndEndsAt100) {
    startDevice("Q580");
    TransObject* o = linked("Q580");
    putProgram(o, 0x0015);

    LinkFunctionTable table = libs_->table();
    g_writeData = table.WriteData;
    g_readData = table.ReadData;
    table.WriteData = &recordingWriteData;
    table.ReadData = &recordingReadData;
    fx().OnSetFunction(o, &table);

    int32_t cell = -5;  // not reset by the transfer
    g_cell = &cell;
    g_seen.clear();
    e2e::writeBytes(pc_ / "s.dat", e2e::pattern(700, 2));
    ASSERT_TRUE(write(o, 4, pc_ / "s.dat", &cell)) << message();
    // The first ReadData reads the device program's head, before any block.
    EXPECT_EQ(g_seen, (std::vector<int32_t>{-5, -5, 12, 25, 37, 50, 62, 75, 87}));
    EXPECT_EQ(cell, 100);

    cell = 0;
    g_seen.clear();
    ASSERT_TRUE(read(o, 4, pc_ / "s-back.dat", &cell)) << message();
    EXPECT_EQ(g_seen, (std::vector<int32_t>{0, 12, 25, 37, 50, 62, 75, 87}));
    EXPECT_EQ(cell, 100);
    g_cell = nullptr;
}

// Device errors and broken replies, each mapped to the message the user sees.
TEST_F(TransferE2E, DeviceErrorsAndLineFaultsReachTheUserAsTheirMessages) {
    const Bytes region = [] {
        Bytes r = e2e::pattern(2048, 11);
        m::putLe32(r.data() + 60, 0u - m::wordSum(std::span(r).subspan(64)));
        return r;
    }();
    enum Op { Write, Read, Link, Clock };
    const struct {
        const char* fault;
        Op op;
        bool ok;
        const char* message;
    } cases[] = {
        {"PLink#1:error=0x87", Link, false, "Authority error!"},
        {"PLink#1:drop", Link, false, "Recieve fail!"},
        {"Delete_File#1:error=0x8B", Write, false, "Delete file fail!"},
        {"Write_File#1:error=0x90", Write, false, "Write file fail!"},
        {"WriteData#3:error=0x8E", Write, false, "Fail error!"},
        {"WriteData#2:drop", Write, false, "Recieve fail!"},
        {"WriteData#8:error=0x40", Write, false, ""},  // a code without a message shows nothing
        {"Read_File#1:cut=4", Read, false, "Recieve fail!"},
        {"ReadData#2:corrupt=100", Read, false, "Recieve fail!"},
        {"ReadData#3:hangup", Read, false, "Recieve fail!"},
        // A start byte among the stray bytes: the reply opcode read after it is wrong (error 1, no message).
        {"ReadData#1:stray=0013a5", Read, false, ""},
        {"ReadData#1:stray=00137e", Read, true, ""},
        {"GetRTC#1:error=0x84", Clock, false, "Get RTC fail!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        TempDir store;
        scansim::PtyServer::Options options;
        options.model = "Q580";
        options.store = store.path();
        scansim::PtyServer server(options);
        server.inspect([&](scansim::Device& d) {
            d.store().save(m::kQ580Files[0], region);
            d.store().save(m::kQ580Files[1], region);
            return 0;
        });
        server.faults().add(*scansim::parseFaultRule(c.fault));
        server.start();
        scanlink::TransferObject obj(*libs_, "Q580", server.path(), 115200, false);
        e2e::writeBytes(pc_ / "d.dat", Bytes(300, 3));
        bool ok = fx().ObPLink(obj.get());
        if (c.op != Link) {
            ASSERT_TRUE(ok) << message();
            if (c.op == Write) ok = write(obj.get(), 1, pc_ / "d.dat");
            if (c.op == Read) ok = read(obj.get(), 1, pc_ / "r.dat");
            if (c.op == Clock) {
                uint32_t clock = 0;
                ok = fx().ObGetRTC(obj.get(), &clock);
            }
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(message(), c.message);
        fx().ObOffLink(obj.get());
        server.stop();
    }
}

TEST_F(TransferE2E, AFailedUploadLosesNoPcFile) {
    // Each case breaks both uploads below (the second one's blocks count on).
    const struct {
        std::vector<const char*> faults;  // none: the device has no such file
        const char* message;
    } cases[] = {
        {{}, "File not found!"},
        {{"ReadData#4:corrupt", "ReadData#6:corrupt"}, "Recieve fail!"},
        {{"ReadData#1:error=0x8D", "ReadData#2:error=0x8D"}, "Sequence error!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir store;
        scansim::PtyServer::Options options;
        options.store = store.path();
        scansim::PtyServer server(options);
        if (!c.faults.empty())
            server.inspect([](scansim::Device& d) { return d.store().save(m::kQ580Files[2], Bytes(2048, 9)); });
        for (const char* f : c.faults) server.faults().add(*scansim::parseFaultRule(f));
        server.start();
        scanlink::TransferObject obj(*libs_, "Q580", server.path(), 115200, false);
        ASSERT_TRUE(fx().ObPLink(obj.get()));

        const Bytes old = e2e::pattern(5000, 1);
        e2e::writeBytes(pc_ / "keep.dat", old);
        EXPECT_FALSE(read(obj.get(), 2, pc_ / "keep.dat"));
        EXPECT_EQ(message(), c.message);
        EXPECT_EQ(e2e::readBytes(pc_ / "keep.dat"), old);
        EXPECT_FALSE(read(obj.get(), 2, pc_ / "absent.dat"));
        EXPECT_EQ(message(), c.message);
        EXPECT_FALSE(std::filesystem::exists(pc_ / "absent.dat"));
        for (const auto& entry : std::filesystem::directory_iterator(pc_.path()))
            EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
        fx().ObOffLink(obj.get());
        server.stop();
    }
}

TEST_F(TransferE2E, ALineAt115200BaudStillCarriesADataFileBothWays) {
    scansim::PtyServer::Options options;
    options.store = store_.path();
    options.lineBaud = 115200;  // about 23 ms a block each way
    server_ = std::make_unique<scansim::PtyServer>(options);
    server_->inspect([](scansim::Device& d) {
        Bytes program = e2e::programFile(2048, 0x15, 1);
        m::putLe32(program.data() + 60, 0u - m::wordSum(std::span(program).subspan(64)));
        return d.store().save(m::kQ580Files[0], program);
    });
    server_->start();
    TransObject* o = linked("Q580");
    e2e::writeBytes(pc_ / "t.dat", e2e::pattern(2000, 8));
    ASSERT_TRUE(write(o, 1, pc_ / "t.dat")) << message();
    ASSERT_TRUE(read(o, 1, pc_ / "t-back.dat")) << message();
    EXPECT_EQ(e2e::readBytes(pc_ / "t-back.dat"), stored("Q580T.DAT"));
}

TEST_F(TransferE2E, DeleteRemovesTheFileAndAMissingFileIsNoError) {
    startDevice("Q580");
    server_->inspect([](scansim::Device& d) { return d.store().save(m::kQ580Files[3], Bytes(2048, 1)); });
    TransObject* o = linked("Q580");
    EXPECT_TRUE(fx().ObDelete(o, 3)) << message();
    EXPECT_FALSE(std::filesystem::exists(store_ / "Q580B.DAT"));
    EXPECT_TRUE(fx().ObDelete(o, 3)) << message();
    EXPECT_FALSE(fx().ObDelete(o, 5));
    EXPECT_EQ(message(), "File type error!");
}

TEST_F(TransferE2E, TheQ580ClockIsSetAndReadTheK410HasNone) {
    startDevice("Q580");
    server_->inspect([](scansim::Device& d) {
        d.setTimeSource([] { return int64_t{0}; });  // the clock stands still
        return 0;
    });
    TransObject* o = linked("Q580");
    ASSERT_TRUE(fx().ObSetRTC(o, 0x12345678)) << message();
    uint32_t clock = 0;
    ASSERT_TRUE(fx().ObGetRTC(o, &clock)) << message();
    EXPECT_EQ(clock, 0x12345678u);
    fx().ObOffLink(o);
    server_->stop();

    startDevice("K410");
    o = linked("K410");
    EXPECT_FALSE(fx().ObGetRTC(o, &clock));
    EXPECT_FALSE(fx().ObSetRTC(o, 1));
    EXPECT_EQ(message(), "");
    EXPECT_EQ(server_->inspect([](scansim::Device& d) { return d.exchanges(); }), 1u);  // the link only
}

// The message presenter is process-wide in the library: another Libraries
// of the process that goes (a job's run inside a watch) leaves the collector
// in place for the ones that remain, and its messages reach them.
TEST(Libraries, MessagesReachTheHostWhileAnyOfItsLibrariesLives) {
    scanlink::Libraries outer(scanlink::programDir());
    {
        scanlink::Libraries inner(scanlink::programDir());
        scanlink::TransferObject obj(inner, "Q580", "/nonexistent/scan-port", 115200, false);
        EXPECT_FALSE(inner.fx().ObPLink(obj.get()));
        EXPECT_EQ(inner.alerts().take(), "Open serial port fail!");
    }
    scanlink::TransferObject obj(outer, "Q580", "/nonexistent/scan-port", 115200, false);
    EXPECT_FALSE(outer.fx().ObPLink(obj.get()));
    EXPECT_EQ(outer.alerts().take(), "Open serial port fail!");
}

}  // namespace
