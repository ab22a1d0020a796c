// What a session says of a failure, from the link's state as the libraries
// tell it: the library's message or the link error, the note that the port
// went away, why it did not open, and the two forms of a link failure; and
// the delete watch, from the chunks the link's trace hook reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "device/failure.hpp"
#include "device/session.hpp"
#include "ports/open_reason.hpp"
#include "scan_protocol.hpp"

namespace {

namespace m = scan::models;
using scanlink::LinkFailureForm;
using scanlink::LinkState;

// A port that is not there, so that no program holds it; and system errors
// as this platform's link keeps them.
#ifdef _WIN32
const std::string kPort = "COM247";
constexpr int kGone = 1617;    // ERROR_DEVICE_REMOVED
constexpr int kMissing = 2;    // ERROR_FILE_NOT_FOUND (also a device that went, after an open)
constexpr int kStays = 121;    // ERROR_SEM_TIMEOUT: a call that failed on a port still there
#else
const std::string kPort = "/dev/scanlink-test-no-such-port";
constexpr int kGone = EIO;
constexpr int kMissing = ENOENT;
constexpr int kStays = ETIMEDOUT;
#endif

std::string goneNote() {
    return "; the port " + kPort + " disappeared (adapter unplugged?): " + scanlink::systemErrorText(kGone);
}

std::string openFailure() { return "cannot open " + kPort + ": " + scanlink::portOpenReason(kPort, kMissing); }

// A case's link state, as the libraries would tell it (kept apart from
// the LinkState, whose string a table of aggregates cannot hold without
// g++'s -O3 warning of it as uninitialized).
struct State {
    int32_t linkError;
    int systemError;
    const char* alerts;
    LinkState operator()() const { return {linkError, systemError, alerts}; }
};

TEST(SessionFailure, TheLibrarysMessageOrTheLinkErrorWithTheNoteOfAPortThatWent) {
    const struct {
        State state;
        std::string failure;
        bool gone;
    } cases[] = {
        {{m::kLinkReceiveFailed, kGone, "Delete file fail!"}, "Delete file fail!" + goneNote(), true},
        {{m::kLinkReceiveFailed, kGone, ""},
         "no reply that the device library could explain (link error 5)" + goneNote(), true},
        {{m::kLinkSendFailed, kStays, "Write fail!"}, "Write fail!", false},
        {{m::kLinkBadReply, 0, ""}, "no reply that the device library could explain (link error 1)", false},
        // An open that failed is never a port that went away under a transfer.
        {{m::kLinkOpenFailed, kMissing, "Link fail!"}, "Link fail!", false},
        {{m::kLinkOpenFailed, kGone, ""}, "no reply that the device library could explain (link error 2)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        EXPECT_EQ(scanlink::failureText(c.state(), kPort), c.failure);
        const auto gone = scanlink::portGone(c.state());
        ASSERT_EQ(gone.has_value(), c.gone);
        if (gone) {
            EXPECT_EQ(gone->systemError, kGone);
            EXPECT_EQ(gone->reason, scanlink::systemErrorText(kGone));
        }
    }
}

// The run's result says why in brief; a single command adds the library's
// message to a failed open (and would name other programs holding the port
// after a refusal: none hold a port that is not there).
TEST(SessionFailure, ALinkFailureSaysWhyThePortDidNotOpenOrWhatTheLibrarySaid) {
    const struct {
        State state;
        std::string brief;
        std::string full;
    } cases[] = {
        {{m::kLinkOpenFailed, kMissing, "Link fail!"}, openFailure(), openFailure() + " (Link fail!)"},
        {{m::kLinkOpenFailed, kMissing, ""}, openFailure(),
         openFailure() + " (no reply that the device library could explain (link error 2))"},
        {{m::kLinkBadReply, 0, "Link fail!"}, "link failed: Link fail!", "link failed: Link fail!"},
        {{m::kLinkReceiveFailed, kGone, "Link fail!"}, "link failed: Link fail!" + goneNote(),
         "link failed: Link fail!" + goneNote()},
        // A link error of a failed open without the system's error: the port
        // is not known to be the cause.
        {{m::kLinkOpenFailed, 0, ""}, "link failed: no reply that the device library could explain (link error 2)",
         "link failed: no reply that the device library could explain (link error 2)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scanlink::linkFailureText(c.state(), kPort, LinkFailureForm::Brief), c.brief);
        EXPECT_EQ(scanlink::linkFailureText(c.state(), kPort, LinkFailureForm::Full), c.full);
    }
    EXPECT_EQ(openFailure().rfind("cannot open " + kPort + ": it does not exist (", 0), 0u) << openFailure();
}

TEST(SessionFailure, NoAnswerSaysThePortDidNotOpenOrWentOrThatNothingAnswered) {
    EXPECT_EQ(scanlink::noAnswerText({m::kLinkOpenFailed, kMissing, ""}, kPort), openFailure());
    EXPECT_EQ(scanlink::noAnswerText({m::kLinkReceiveFailed, kGone, ""}, kPort),
              "no scanner answered: the port " + kPort + " disappeared (adapter unplugged?): " +
                  scanlink::systemErrorText(kGone));
    EXPECT_EQ(scanlink::noAnswerText({m::kLinkReceiveFailed, kStays, ""}, kPort), "no scanner answered on " + kPort);
    EXPECT_EQ(scanlink::noAnswerText({}, kPort), "no scanner answered on " + kPort);
}

// The delete watch names the armed device file once a request to delete it
// (or a block of it) was sent since it was armed, and nothing else makes it
// so: a reply with a delete's opcode, another request, a lone start byte.
TEST(DeleteWatch, NamesTheArmedFileOnceADeleteRequestWasSent) {
    using Chunk = std::pair<int32_t, std::vector<uint8_t>>;
    const struct {
        std::vector<Chunk> chunks;
        bool deleted;
    } cases[] = {
        {{{0, {m::kStart, m::OpDeleteFile, 'Q', '5', '8', '0'}}}, true},
        {{{0, {m::kStart, m::OpDeleteBlock, 0x00, 0x01}}}, true},
        {{{0, {m::kStart, m::OpWriteFile}}, {1, {m::kStart, 0x85}}, {0, {m::kStart, m::OpDeleteFile}}}, true},
        // Deleted once, the file stays deleted whatever follows.
        {{{0, {m::kStart, m::OpDeleteFile}}, {0, {m::kStart, m::OpWriteData}}}, true},
        {{{1, {m::kStart, m::OpDeleteFile}}}, false},
        {{{2, {m::kStart, m::OpDeleteFile}}}, false},
        {{{0, {m::kStart, m::OpWriteFile}}, {0, {m::kStart, m::OpWriteData}}}, false},
        {{{0, {m::kStart}}, {0, {m::OpDeleteFile}}}, false},
        {{{0, {m::OpDeleteFile, m::kStart}}}, false},
        {{}, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        scanlink::DeleteWatch watch;
        watch.arm("Q580.EXE");
        for (const auto& [direction, bytes] : cases[i].chunks)
            watch.onWire(direction, bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(watch.deleted(), cases[i].deleted);
        EXPECT_EQ(watch.deletedFile(), cases[i].deleted ? "Q580.EXE" : "");
    }
}

TEST(DeleteWatch, ArmingForTheNextWriteForgetsAnEarlierDelete) {
    scanlink::DeleteWatch watch;
    const std::vector<uint8_t> request{m::kStart, m::OpDeleteFile};
    watch.arm("Q580.EXE");
    EXPECT_TRUE(watch.onWire(0, request.data(), static_cast<uint32_t>(request.size())));
    ASSERT_EQ(watch.deletedFile(), "Q580.EXE");
    watch.arm("Q580T.DAT");
    EXPECT_FALSE(watch.deleted());
    EXPECT_EQ(watch.deletedFile(), "");
    watch.onWire(0, request.data(), static_cast<uint32_t>(request.size()));
    EXPECT_EQ(watch.deletedFile(), "Q580T.DAT");
}

}  // namespace
