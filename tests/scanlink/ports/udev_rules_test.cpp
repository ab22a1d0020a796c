// A station's udev rules: each kind of key finds its port by what udev
// knows, a label becomes a name under /dev/scanlink, and a label or key
// that could change a rule is refused before anything is made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ports/labels.hpp"
#include "ports/udev_rules.hpp"

namespace {

using scanlink::Labels;
using scanlink::udevRules;

// Checks the text, link names and notes that udevRules makes from hand-built Labels, and the
// LabelsError it throws for entries it refuses. This constant is the one rule expected when there
// are no labels. ruleLines drops comments and blank lines, so tests can compare rules by position:
// with one label, the cradle's own rule is the second line. Everything is compared as text, so no
// udev needs to be running.
const char* kAccess =
    "SUBSYSTEM==\"tty\", KERNEL==\"ttyUSB[0-9]*|ttyACM[0-9]*\", GROUP=\"dialout\", MODE=\"0660\", TAG+=\"uaccess\"\n";

// The rule lines of `text` (its comments left out).
std::vector<std::string> ruleLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t from = 0; from < text.size();) {
        const size_t eol = text.find('\n', from);
        // On a last line without a line end, eol is npos and the count is huge; substr cuts it to
        // what is left.
        const std::string line = text.substr(from, eol - from);
        if (!line.empty() && line[0] != '#') lines.push_back(line);
        // npos + 1 would wrap round to 0 and start the text again without end. For "#a\nb", from
        // goes 0, 3, then 4, the size, and the loop stops.
        from = eol == std::string::npos ? text.size() : eol + 1;
    }
    return lines;
}

TEST(UdevRules, WithoutLabelsTheAdaptersGetTheStationsAccessAlone) {
    const std::string text = udevRules(Labels{}).text;
    // ruleLines strips line ends, so the constant's last character is cut off too. Comparing the
    // whole list also fails on any extra rule.
    EXPECT_EQ(ruleLines(text), std::vector<std::string>{std::string(kAccess, std::string(kAccess).size() - 1)});
    // Searches the whole text, comments included, not just the rule lines.
    EXPECT_EQ(text.find("0666"), std::string::npos);
}

TEST(UdevRules, EachKindOfKeyFindsItsPortAsUdevKnowsIt) {
    const struct {
        const char* key;
        const char* match;
    } cases[] = {
        {"1-1.4:1.0", "KERNELS==\"1-1.4:1.0\""},
        {"3-10:1.2", "KERNELS==\"3-10:1.2\""},
        {"A1B2C3", "SUBSYSTEMS==\"usb\", ATTRS{serial}==\"A1B2C3\""},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0",
         "SYMLINK==\"serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0\""},
        {"pci-0000:00:14.0-usb-0:1.2:1.0-port0", "SYMLINK==\"serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0\""},
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
         "SYMLINK==\"serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0\""},
        {"usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "SYMLINK==\"serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const scanlink::UdevRules rules = udevRules(Labels{{{c.key, "Cradle 3"}}});
        const std::vector<std::string> lines = ruleLines(rules.text);
        // Fatal on a mismatch, because lines[1] is read next.
        ASSERT_EQ(lines.size(), 2u);
        // Only the match in the middle depends on the key; the device names before it and the link
        // and setting after it are the same for each kind.
        EXPECT_EQ(lines[1], std::string("SUBSYSTEM==\"tty\", KERNEL==\"ttyUSB[0-9]*|ttyACM[0-9]*\", ") + c.match +
                                ", SYMLINK+=\"scanlink/Cradle_3\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"");
        // The links are listed without the "scanlink/" folder that the rule puts before them.
        EXPECT_EQ(rules.links, std::vector<std::string>{"Cradle_3"});
        EXPECT_TRUE(rules.notes.empty());
    }
}

TEST(UdevRules, AKeyByANameThatChangesWithPlugOrderMakesNoLinkAndIsSaid) {
    for (const char* key : {"/dev/ttyUSB3", "ttyUSB3", "ttyACM0", "/dev/cradle", "COM3"}) {
        SCOPED_TRACE(key);
        // The second entry is good, to show that a skipped key does not stop the ones after it.
        // Such a key leads to a note, not to an exception as a refused one does.
        const scanlink::UdevRules rules = udevRules(Labels{{{key, "Old"}, {"1-2:1.0", "New"}}});
        EXPECT_EQ(rules.links, std::vector<std::string>{"New"});
        ASSERT_EQ(rules.notes.size(), 1u);
        EXPECT_NE(rules.notes[0].find(std::string("'") + key + "' names a port by a name that can change"), std::string::npos);
        EXPECT_EQ(rules.text.find("scanlink/Old"), std::string::npos);
    }
}

TEST(UdevRules, LabelsBecomeLinkNames) {
    // The UTF-8 literals are split before the "d" because a hex escape takes in every hex digit
    // that follows, and "d" is one.
    const struct {
        const char* label;
        const char* link;
    } cases[] = {
        {"Cradle 3", "Cradle_3"},
        {"line-2.cradle#4", "line-2.cradle#4"},
        {"a:b=c@d+e", "a:b=c@d+e"},
        {"Kasse S\xc3\xbc" "d", "Kasse_S\xc3\xbc" "d"},  // UTF-8 is kept, as udev keeps it
        {" x ", "_x_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Fresh for each case, and still empty afterwards when the label was accepted.
        std::string why;
        EXPECT_EQ(scanlink::udevLinkName(c.label, why), c.link);
        EXPECT_EQ(why, "");
    }
}

TEST(UdevRules, ALabelOrKeyThatCouldChangeARuleIsRefusedWithASentence) {
    // The label with a line end shows why these are refused: written out as it stands, its second
    // half would become a rule line of its own, with its own MODE. Quotes and commas would
    // likewise end a value or begin another part of the rule.
    const struct {
        const char* key;
        const char* label;
        const char* says;
    } cases[] = {
        {"1-1:1.0", "a\"b", "the label 'a\"b' holds a double quote: a device's name may hold"},
        {"1-1:1.0", "a,b", "holds a comma"},
        {"1-1:1.0", "a/b", "holds a slash"},
        {"1-1:1.0", "a\\b", "holds a backslash"},
        {"1-1:1.0", "a\nSUBSYSTEM==\"tty\", MODE=\"0666\"", "holds a line end"},
        {"1-1:1.0", "a\tb", "holds a tab"},
        {"1-1:1.0", "..", "holds \"..\" or is \".\""},
        {"1-1:1.0", "x..y", "holds \"..\""},
        {"1-1:1.0", ".", "is \".\""},
        {"1-1:1.0", "$kernel", "holds '$'"},
        {"1-1:1.0", "%k", "holds '%'"},
        {"1-1:1.0", "cradle*", "holds '*'"},
        {"1-1:1.0", "a'b", "holds a quote"},
        {"1-1:1.0", "\xc3(", "holds bytes that are no UTF-8"},
        {"1-1:1.0", "\xc2\x85", "holds bytes that are no UTF-8"},  // a C1 line end
        {"A1\"B2", "ok", "the key 'A1\"B2' holds a double quote: a key in a udev rule may hold"},
        {"A1*", "ok", "the key 'A1*' holds '*'"},
        {"usb-x\n", "ok", "the key 'usb-x\n' holds a line end"},
        {"/dev/serial/by-id/x,MODE=\"0666\"", "ok", "holds a comma"},
        {"/dev/serial/by-id/", "ok", "the key '/dev/serial/by-id/' names no port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            // A good entry comes first, so one bad entry must refuse the whole set and not just be
            // left out.
            udevRules(Labels{{{"1-9:1.0", "Good"}, {c.key, c.label}}});
            ADD_FAILURE() << "taken";
        } catch (const scanlink::LabelsError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(UdevRules, TwoCradlesGivenOneNameAreRefused) {
    // The first pair differs as labels and meets only once the space has become an underscore, so
    // comparing labels alone would miss it. The second pair is one label under two different keys.
    const struct {
        Labels labels;
        const char* says;
    } cases[] = {
        {Labels{{{"1-1:1.0", "Cradle 3"}, {"1-2:1.0", "Cradle_3"}}}, "the labels 'Cradle 3' and 'Cradle_3' would both be /dev/scanlink/Cradle_3"},
        {Labels{{{"1-1:1.0", "Spare"}, {"A1B2C3", "Spare"}}}, "the label 'Spare' names two cradles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        try {
            udevRules(c.labels);
            ADD_FAILURE() << "taken";
        } catch (const scanlink::LabelsError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(UdevRules, EveryRefusalIsSaidAtOnce) {
    try {
        // One label has a slash and the other a comma. Both must be named in a single exception,
        // so checking has to go on after the first refusal.
        udevRules(Labels{{{"1-1:1.0", "a/b"}, {"1-2:1.0", "c,d"}}});
        ADD_FAILURE() << "taken";
    } catch (const scanlink::LabelsError& e) {
        const std::string said = e.what();
        EXPECT_NE(said.find("'a/b'"), std::string::npos) << said;
        EXPECT_NE(said.find("'c,d'"), std::string::npos) << said;
    }
}

}  // namespace
