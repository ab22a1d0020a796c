// Labels files: what they hold, the clear refusal of a bad one, and which
// port each key names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ports/labels.hpp"

namespace fs = std::filesystem;

namespace {

// Checks how a labels file is read, which port each key picks out, and the short names shown for
// cradles. The fixture gives each test a folder of its own; write puts a text there under one
// fixed name, and loadLabels reads it back from disk. The matching and naming tests fill Labels
// and PortIdentity by hand instead, so they do not depend on the parser. Refusals arrive as
// LabelsError, and the tests look for parts of its message.
class LabelsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The random number keeps test processes running at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("scanlink-labels-" + std::to_string(std::random_device()()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error_code a failed removal leaves the folder behind but does not throw out of
        // the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path write(const std::string& text) {
        const fs::path p = dir_ / "labels.toml";
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the path is returned. Opening it truncates, so each case replaces the last one's
        // file.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    fs::path dir_;
};

TEST_F(LabelsFile, KeysAndLabelsInFileOrder) {
    const scanlink::Labels l = scanlink::loadLabels(write(
        "# the line's cradles\n\"1-1.4:1.0\" = \"Cradle 3\"\nA1B2C3 = \"Spare unit\"\n"
        "\"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0\" = \"Cradle 4\"\n"));
    // Fatal on a mismatch, because the lines below index the entries.
    ASSERT_EQ(l.entries.size(), 3u);
    EXPECT_EQ(l.entries[0], std::make_pair(std::string("1-1.4:1.0"), std::string("Cradle 3")));
    EXPECT_EQ(l.entries[1], std::make_pair(std::string("A1B2C3"), std::string("Spare unit")));
    EXPECT_EQ(l.entries[2].second, "Cradle 4");
    // An empty file is accepted and gives no entries; it is not refused as bad.
    EXPECT_TRUE(scanlink::loadLabels(write("")).entries.empty());
}

TEST_F(LabelsFile, ABadFileIsRefusedSayingWhatAndWhere) {
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"\"1-1.4:1.0\" = 3\n", "line 1: '1-1.4:1.0' must be a label in quotes"},
        {"a = \"x\"\n[cradles]\nb = \"y\"\n", "line 2: 'cradles' must be a label in quotes"},
        {"a = \"x\"\nb = \"\"\n", "line 2: 'b' has an empty label"},
        {"\"\" = \"x\"\n", "an empty key names no port"},
        {"a = \"x\"\na = \"y\"\n", "line 2: "},       // a key twice
        {"a = \"unclosed\n", "line 1: "},             // not TOML
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path p = write(c.text);
        try {
            scanlink::loadLabels(p);
            // Reached only when nothing was thrown. It records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "accepted";
        } catch (const scanlink::LabelsError& e) {
            const std::string what = e.what();
            // rfind from position 0 can match only at the start, so the message must open with the
            // file's path.
            EXPECT_EQ(what.rfind("labels file " + p.string() + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
        }
    }
    try {
        scanlink::loadLabels(dir_ / "missing.toml");
        ADD_FAILURE() << "a missing file was accepted";
    } catch (const scanlink::LabelsError& e) {
        EXPECT_NE(std::string(e.what()).find("no such file"), std::string::npos) << e.what();
    }
}

TEST_F(LabelsFile, EachKindOfKeyNamesItsPortAndNoOther) {
    // A device node of the test's own, and a link to it made elsewhere.
    const fs::path device = dir_ / "ttyUSB3";
    // An empty ordinary file stands for the device, so that the link has something real to resolve
    // to.
    std::ofstream(device) << "";
    fs::create_directories(dir_ / "links");
    // Windows (and wine) may refuse a symbolic link to a user: that case is
    // left out there.
    std::error_code linkError;
    fs::create_symlink(device, dir_ / "links" / "cradle-7", linkError);

    scanlink::PortIdentity id;
    id.port = device.string();
    id.device = device.string();
    id.usbPath = "1-1.4:1.0";
    id.serial = "A1B2C3";
    id.byPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0-port0";
    id.byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
    scanlink::PortIdentity other;
    // Shares no value with id, so every key in the table must leave it without a label.
    other.port = other.device = (dir_ / "ttyUSB4").string();
    other.usbPath = "1-1.5:1.0";

    const struct {
        std::string key;
        bool names;
    } cases[] = {
        {"1-1.4:1.0", true},
        {"A1B2C3", true},
        {id.byPath, true},
        {"pci-0000:00:14.0-usb-0:1.4:1.0-port0", true},
        {id.byId, true},
        {device.string(), true},
        {(dir_ / "links" / "cradle-7").string(), true},  // resolves to the device
        {"1-1.4", false},
        {"A1B2C", false},
        {(dir_ / "links" / "nothing").string(), false},
        {"ttyUSB3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        if (linkError && c.key.find("cradle-7") != std::string::npos) continue;
        scanlink::Labels labels;
        labels.entries = {{c.key, "Cradle 3"}};
        // Keys match whole values: "1-1.4" and "A1B2C" are only the beginnings of the USB path and
        // the serial, and give no label.
        EXPECT_EQ(scanlink::labelFor(labels, id), c.names ? "Cradle 3" : "");
        EXPECT_EQ(scanlink::labelFor(labels, other), "");
    }
    // The first entry that matches names the port.
    scanlink::Labels both;
    // Both keys fit id, so the order of entries decides, not the kind of key.
    both.entries = {{"A1B2C3", "Unit 9"}, {"1-1.4:1.0", "Cradle 3"}};
    EXPECT_EQ(scanlink::labelFor(both, id), "Unit 9");
}

TEST(CradleNames, ShortNamesForTiles) {
    scanlink::PortIdentity usb;
    usb.port = "/dev/ttyUSB0";
    usb.usbPath = "1-1.4:1.0";
    usb.byPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0-port0";
    usb.serial = "A1B2C3";
    scanlink::PortIdentity uart;
    uart.port = "/dev/ttyS1";
    scanlink::PortIdentity com;
    com.port = "COM3";
    com.usbPath = "USB\\VID_0403&PID_6001\\A1B2C3";
    scanlink::PortIdentity pty;
    pty.port = "/tmp/station/cradle01";
    const scanlink::Labels none;
    // The port loses its folder and the USB path its part from the colon on: "1-1.4:1.0" shows as
    // "1-1.4".
    EXPECT_EQ(scanlink::shortCradleName(none, usb), "ttyUSB0 @ 1-1.4");
    EXPECT_EQ(scanlink::shortCradleName(none, uart), "ttyS1");
    EXPECT_EQ(scanlink::shortCradleName(none, pty), "cradle01");
    EXPECT_EQ(scanlink::shortCradleName(none, com).rfind("COM3 @ ", 0), 0u);
    scanlink::Labels labels;
    labels.entries = {{"A1B2C3", "Cradle 3"}};
    EXPECT_EQ(scanlink::shortCradleName(labels, usb), "Cradle 3");
    // This port has no serial, so the label does not match and the plain name is used.
    EXPECT_EQ(scanlink::shortCradleName(labels, uart), "ttyS1");
}

}  // namespace
