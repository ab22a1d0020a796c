// One device session over a pseudo-terminal to the emulator, with both
// libraries loaded: the detection probe, the failure text and "port_gone"
// of a port that hangs up under a write, the device file that write left
// deleted, the re-link on the port that went, and the trace hook held only
// for the session's life.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "e2e_support.hpp"
#include "device/session.hpp"
#include "scansim/pty_server.hpp"

namespace {

namespace m = scan::models;
using Bytes = std::vector<uint8_t>;
using e2e::TempDir;

class SessionE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { libs_ = new scanlink::Libraries(scanlink::programDir()); }
    static void TearDownTestSuite() {
        delete libs_;
        libs_ = nullptr;
    }
    void TearDown() override { libs_->alerts().take(); }

    std::unique_ptr<scansim::PtyServer> device(const std::string& model, const char* fault = nullptr) {
        scansim::PtyServer::Options o;
        o.model = model;
        o.store = store_.path();
        auto server = std::make_unique<scansim::PtyServer>(o);
        if (fault != nullptr) server->faults().add(*scansim::parseFaultRule(fault));
        server->start();
        return server;
    }

    inline static scanlink::Libraries* libs_ = nullptr;
    TempDir store_;
    TempDir pc_;
};

TEST_F(SessionE2E, TheProbeTellsEachModelAndWhyNothingAnsweredOnAPortThatIsNotThere) {
    for (const char* model : {"Q580", "K410"}) {
        const auto server = device(model);
        scanlink::Session session(*libs_, server->path(), 115200);
        EXPECT_EQ(session.detect(), model);
        EXPECT_EQ(scanlink::detectModel(*libs_, server->path(), 115200), model);
        server->stop();
    }
    const std::string missing = (pc_ / "no-such-port").string();
    scanlink::Session session(*libs_, missing, 115200);
    EXPECT_EQ(session.detect(), "");
    EXPECT_EQ(session.noAnswerText().rfind("cannot open " + missing + ": it does not exist (", 0), 0u)
        << session.noAnswerText();
}

// The port hangs up after the device was told to delete the program: the
// write fails naming the port as gone with the system's reason, the watch
// names the file left deleted, and the re-link finds the port missing while
// the report still says why the write failed.
TEST_F(SessionE2E, APortThatHangsUpUnderAWriteIsNamedAndItsReasonKeptThroughTheRelink) {
    auto server = device("Q580", "Delete_File#1:hangup");
    const std::string port = server->path();
    scanlink::Session session(*libs_, port, 115200);
    scanlink::TransferObject obj(*libs_, "Q580", port, 115200, false);
    ASSERT_TRUE(session.link(obj)) << session.failureText();
    e2e::writeBytes(pc_ / "program.bin", e2e::programFile(4000, 0x0015, 3));
    session.watchDeletes("Q580.EXE");
    int32_t progress = 0;
    EXPECT_FALSE(libs_->fx().ObWrite(obj.get(), 0, 0, libs_->text((pc_ / "program.bin").string()), &progress));
    EXPECT_EQ(session.deletedFile(), "Q580.EXE");
    EXPECT_EQ(session.failureText(), "Delete file fail!; the port " + port +
                                         " disappeared (adapter unplugged?): " + std::strerror(EIO));
    ASSERT_TRUE(session.lastErrorCode().has_value());
    EXPECT_NE(*session.lastErrorCode(), m::kLinkOk);
    const nlohmann::json gone = {{"system_error", EIO}, {"reason", std::strerror(EIO)}};
    EXPECT_EQ(session.portGoneReport(), gone);

    server.reset();  // the terminal goes with the device
    session.forgetLastError();
    EXPECT_FALSE(session.lastErrorCode().has_value());
    EXPECT_FALSE(session.relink(obj));
    const std::string why = session.linkFailureText(scanlink::LinkFailureForm::Brief);
    EXPECT_EQ(why.rfind("cannot open " + port + ": it does not exist (", 0), 0u) << why;
    EXPECT_EQ(session.lastErrorCode(), m::kLinkOpenFailed);
    EXPECT_EQ(session.portGoneReport(), gone);
    session.unlink(obj);

    // The next write's watch starts afresh.
    session.watchDeletes("Q580T.DAT");
    EXPECT_EQ(session.deletedFile(), "");
}

TEST_F(SessionE2E, ARefusedLinkSaysWhatTheLibrarySaidAndThePortStays) {
    const auto server = device("Q580", "PLink#1:error=0x87");
    scanlink::Session session(*libs_, server->path(), 115200);
    scanlink::TransferObject obj(*libs_, "Q580", server->path(), 115200, false);
    ASSERT_FALSE(session.link(obj));
    EXPECT_EQ(session.linkFailureText(scanlink::LinkFailureForm::Full), "link failed: Authority error!");
    EXPECT_TRUE(session.portGoneReport().is_null());
    session.unlink(obj);
    server->stop();
}

// The trace sees the session's frames; once the session is gone the link
// no longer calls into it (nor its trace).
TEST_F(SessionE2E, TheTraceSeesTheFramesOnlyWhileTheSessionLives) {
    const auto server = device("Q580");
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    scanlink::WireTrace trace(out);
    scanlink::TransferObject obj(*libs_, "Q580", server->path(), 115200, false);
    {
        scanlink::Session session(*libs_, server->path(), 115200, &trace);
        ASSERT_TRUE(session.link(obj));
        session.unlink(obj);
        trace.flush();
    }
    const long during = std::ftell(out);
    EXPECT_GT(during, 0);
    ASSERT_TRUE(libs_->fx().ObPLink(obj.get()));
    libs_->fx().ObOffLink(obj.get());
    trace.flush();
    EXPECT_EQ(std::ftell(out), during);
    std::rewind(out);
    std::string text(static_cast<size_t>(during), '\0');
    ASSERT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
    EXPECT_NE(text.find("PLink"), std::string::npos) << text;
    std::fclose(out);
    server->stop();
}

}  // namespace
