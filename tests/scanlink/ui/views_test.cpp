// What the pages of scanlink ui may ask for: the listen address, the names
// a page gives for an upload, a job and a download, and the ports a server
// offers; and how the jobs folder lists its jobs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ports/identity.hpp"
#include "sys/host.hpp"
#include "ui/views.hpp"

namespace ui = scanlink::ui;
namespace fs = std::filesystem;

namespace {

// Checks the rules that stand between a page's request and the machine: small functions that read
// or clean one value, then the ports a server offers, then its folder of jobs. Most tests walk a
// table of inputs with the result or the refusal text expected for each. The port tests partly
// depend on the devices present, so they use names that cannot exist or compare with what the
// system reports. The job tests share a fixture that builds a folder with usable, broken and
// irrelevant entries.
TEST(UiViews, ListenAddressesAreReadOrRefused) {
    struct Case {
        std::string text;
        bool ok;
        std::string address;
        int port;
    };
    // A missing or empty port reads as 0, so "localhost" and "host:" are both accepted, while an
    // empty address is refused. An IPv6 address stands in brackets, which are taken off, and only
    // a colon may follow them. The port is digits alone, up to 65535: 65536, "80a", "-1" and " 80"
    // are refused.
    const std::vector<Case> cases = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"localhost", true, "localhost", 0},
        {"192.168.1.5:65535", true, "192.168.1.5", 65535},
        {"[::1]:8080", true, "::1", 8080},
        {"[::]", true, "::", 0},
        {"[fe80::1]:80", true, "fe80::1", 80},
        {"host:", true, "host", 0},
        {":8080", false, "", 0},
        {"", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]8080", false, "", 0},
        {"[]:80", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:123456", false, "", 0},
        {"127.0.0.1:80a", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1: 80", false, "", 0},
    };
    for (const Case& c : cases) {
        const std::optional<ui::ListenAddress> got = ui::parseListen(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        // A refused text has no address or port to compare.
        if (!got) continue;
        EXPECT_EQ(got->address, c.address) << c.text;
        EXPECT_EQ(got->port, c.port) << c.text;
    }
}

TEST(UiViews, OnlyTheLoopbackNamesAreLoopback) {
    for (const std::string a : {"127.0.0.1", "::1", "localhost"}) EXPECT_TRUE(ui::isLoopback(a)) << a;
    for (const std::string a : {"0.0.0.0", "::", "127.0.0.2", "192.168.1.5", "LOCALHOST", ""}) EXPECT_FALSE(ui::isLoopback(a)) << a;
}

TEST(UiViews, AnUploadKeepsAPlainFileNameOnly) {
    // What stands before the last slash or backslash goes, then control characters, colons and
    // leading dots and spaces: " . .x" gives "x". If nothing is left, as for "dir/", the name is
    // upload.bin, and 150 letters are cut to 100. The literal with \x7f is split in two because
    // the c after it would otherwise be read as another hex digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"program.dat", "program.dat"},
        {"../../up/x.bin", "x.bin"},
        {"C:\\Users\\me\\x.bin", "x.bin"},
        {"--help", "--help"},
        {"-v.bin", "-v.bin"},
        {".hidden", "hidden"},
        {" . .x", "x"},
        {"a:b\x01\x7f" "c.bin", "abc.bin"},
        {"", "upload.bin"},
        {"dir/", "upload.bin"},
        {"...", "upload.bin"},
        {"\x01\x02", "upload.bin"},
        {std::string(150, 'n'), std::string(100, 'n')},
    };
    for (const auto& [given, name] : cases) EXPECT_EQ(ui::uploadName(given), name) << given;
}

TEST(UiViews, ADownloadIsNamedByTheDevicesFileInSafeLetters) {
    // Unlike an upload's name, this one is not cut at a slash; the slash is just dropped, so
    // "../x" gives "..x". Quotes, semicolons and line ends drop out too, and a name with nothing
    // left gets a fixed one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Q580.EXE", "Q580.EXE"},
        {"my_file-1.dat", "my_file-1.dat"},
        {"a\"b;c.bin", "abc.bin"},
        {"../x", "..x"},
        {"\r\n", "scanner-file.bin"},
        {"", "scanner-file.bin"},
    };
    for (const auto& [device, name] : cases) EXPECT_EQ(ui::downloadName(device), name) << device;
}

TEST(UiViews, AJobNameIsATomlFileOfTheFolderItself) {
    // The longest name here is 250 letters and the 5 of ".toml", 255 in all, the usual limit for a
    // file name; one letter more is refused below.
    for (const std::string& n : std::vector<std::string>{"a.toml", "line 1.toml", "x.y.toml", std::string(250, 'j') + ".toml"})
        EXPECT_TRUE(ui::plainJobName(n)) << n;
    // Both kinds of slash and the colon are refused on every system, as "C:a.toml" would mean
    // another drive's folder on Windows. A name that is nothing but the ending is refused as a
    // hidden one.
    for (const std::string& n : std::vector<std::string>{"", ".", "..", ".toml", ".a.toml", "a.txt", "a.toml.bak", "../a.toml", "sub/a.toml",
                                "sub\\a.toml", "C:a.toml", std::string(251, 'j') + ".toml"})
        EXPECT_FALSE(ui::plainJobName(n)) << n;
}

TEST(UiViews, APortNotOfferedIsTheFirstOneAskedThatIsNotListed) {
    struct Case {
        std::vector<std::string> offered, asked;
        std::optional<std::string> refused;
    };
    // The refused port is the first in the order asked, so ttyUSB2 is named and ttyUSB3 is not.
    // Names are compared with their case, and asking for nothing is never refused.
    const std::vector<Case> cases = {
        {{"/dev/ttyUSB0", "/dev/ttyUSB1"}, {"/dev/ttyUSB1"}, std::nullopt},
        {{"/dev/ttyUSB0", "/dev/ttyUSB1"}, {"/dev/ttyUSB0", "/dev/ttyUSB1"}, std::nullopt},
        {{"/dev/ttyUSB0"}, {"/dev/ttyUSB0", "/dev/ttyUSB2", "/dev/ttyUSB3"}, "/dev/ttyUSB2"},
        {{"COM3"}, {"com3"}, "com3"},
        {{"COM3"}, {}, std::nullopt},
        // Patterns that matched nothing offer nothing.
        {{}, {"COM1"}, "COM1"},
        {{}, {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::firstNotOffered(c.offered, c.asked), c.refused) << ::testing::PrintToString(c.asked);
}

TEST(UiViews, AServerWithoutPortsOffersTheUsbAdaptersPresentAloneAndOneWithPortsOnlyThose) {
    // No USB adapter of these names is present: none is offered.
    EXPECT_EQ(ui::OfferedPorts{}.refusal({"COM7", "/dev/ttyUSB9"}),
              "not a port of this station: COM7 (with no --port it offers the USB serial adapters alone)");
    // A plain name is offered as given, whether or not this machine has such a port. The hint
    // about USB adapters belongs only to a server started without ports.
    const ui::OfferedPorts two{{"COM1", "COM2"}};
    EXPECT_EQ(two.refusal({"COM2"}), std::nullopt);
    EXPECT_EQ(two.refusal({"COM1", "COM3"}), "not a port of this station: COM3");
    // A pattern that matches no port present offers nothing.
    const ui::OfferedPorts none{{"/nonexistent-scanlink-dir/tty*"}};
    // As text the name fits the pattern, but a pattern offers only the devices it finds, and here
    // it finds none.
    EXPECT_EQ(none.refusal({"/nonexistent-scanlink-dir/ttyA"}), "not a port of this station: /nonexistent-scanlink-dir/ttyA");
    EXPECT_TRUE(none.present().empty());
}

#ifndef _WIN32
// Character devices that are no serial ports: offered when named (or
// matched by a pattern), never by default, which is the USB adapters alone.
TEST(UiViews, ATerminalOrOtherDeviceIsOfferedOnlyWhenNamed) {
    for (const std::string port : {"/dev/null", "/dev/tty", "/dev/console"})
        EXPECT_NE(ui::OfferedPorts{}.refusal({port}), std::nullopt) << port;
    // The machine running the test may have adapters plugged in, so the count is compared with the
    // system's own list and not with zero.
    EXPECT_TRUE(ui::OfferedPorts{}.present().size() == scanlink::usbSerialPorts().size());
    // The question mark stands for one character, so the pattern finds /dev/null and not
    // /dev/zero.
    const ui::OfferedPorts named{{"/dev/nul?"}};
    EXPECT_EQ(named.refusal({"/dev/null"}), std::nullopt);
    EXPECT_EQ(named.refusal({"/dev/zero"}), "not a port of this station: /dev/zero");
    // Stops the test on an empty list, where front() below would be undefined.
    ASSERT_EQ(named.present().size(), 1u);
    EXPECT_EQ(named.present().front().port, "/dev/null");
}
#endif

// What a run the server starts is held to: the ports it was given, or its
// default.
TEST(UiViews, TheRunsAreHeldToTheOfferedPortsByTheirHiddenFlags) {
    EXPECT_EQ(ui::OfferedPorts{}.runFlags(), std::vector<std::string>{"--only-usb-ports"});
    // Each entry gets a flag of its own, and a pattern is handed on as written, not as the devices
    // it matches at this moment.
    EXPECT_EQ((ui::OfferedPorts{{"COM3", "/dev/ttyUSB*"}}.runFlags()),
              (std::vector<std::string>{"--only-port", "COM3", "--only-port", "/dev/ttyUSB*"}));
}

TEST(UiViews, AFieldOfAnotherKindIsNamedWithWhatItShouldBe) {
    using K = ui::FieldKind;
    // The order of this list decides which wrong field is named first. A parsed JSON object sorts
    // its keys, which would put index before port, yet port is the one expected when both are
    // wrong.
    const std::vector<std::pair<std::string, K>> fields = {
        {"port", K::String}, {"index", K::Integer}, {"watch", K::Boolean}, {"ports", K::StringList}};
    const struct {
        const char* body;
        std::optional<std::string> wrong;
    } cases[] = {
        {R"({})", std::nullopt},
        {R"({"port": "COM3", "index": 2, "watch": false, "ports": ["a", "b"], "other": 1})", std::nullopt},
        {R"({"ports": []})", std::nullopt},
        {R"({"port": 3})", "port must be a string, not a whole number"},
        {R"({"port": null})", "port must be a string, not null"},
        {R"({"port": ["COM3"]})", "port must be a string, not a list"},
        {R"({"index": "2"})", "index must be a whole number, not a string"},
        {R"({"index": 2.5})", "index must be a whole number, not a number"},
        {R"({"watch": 1})", "watch must be true or false, not a whole number"},
        {R"({"watch": "yes"})", "watch must be true or false, not a string"},
        {R"({"ports": "COM3"})", "ports must be a list of strings, not a string"},
        {R"({"ports": ["COM3", 4]})", "ports must be a list of strings, not a list of other things"},
        {R"({"ports": {"a": 1}})", "ports must be a list of strings, not an object"},
        // The first wrong one is named.
        {R"({"port": 1, "index": "x"})", "port must be a string, not a whole number"},
    };
    // A field left out is fine and one not in the list is ignored, but null counts as a wrong
    // value. The message tells 2.5, "a number", from 1, "a whole number", and a list with one
    // wrong entry from no list at all.
    for (const auto& c : cases) EXPECT_EQ(ui::wrongField(nlohmann::json::parse(c.body), fields), c.wrong) << c.body;
}

// Gives each test a fresh folder with one readable job, one that does not parse, and three entries
// that must not be listed: a text file, a hidden file and a folder named like a job.
class UiJobsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        dir_ = scanlink::makeOwnFolder("scanlink-jobs-test-", error);
        // An empty path means the folder was not made; going on would write the files below
        // relative to the current folder.
        ASSERT_FALSE(dir_.empty()) << error;
        write("b.toml", "[[write]]\nindex = 0\nfile = \"p.dat\"\n");
        write("p.dat", "0123456789");
        write("a.toml", "this is no job");
        write("notes.txt", "");
        write(".hidden.toml", "");
        fs::create_directory(dir_ / "sub.toml");
    }
    void TearDown() override {
        std::error_code ec;
        // Runs even when SetUp stopped at its check and dir_ is empty, so it must not throw.
        fs::remove_all(dir_, ec);
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    fs::path dir_;
};

TEST_F(UiJobsFolder, ListsItsTomlFilesByNameWithTheirStepsOrWhyNot) {
    const ui::JobsFolder jobs{dir_.string(), std::nullopt};
    const nlohmann::json list = jobs.list();
    // A job that cannot be read still has its entry, with an error in place of steps. The order is
    // by name, not the order of writing, which was b before a.
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["name"], "a.toml");
    EXPECT_TRUE(list[0].contains("error")) << list[0].dump();
    EXPECT_FALSE(list[0].contains("steps"));
    EXPECT_EQ(list[1]["name"], "b.toml");
    EXPECT_FALSE(list[1].contains("error")) << list[1].dump();
    ASSERT_TRUE(list[1].contains("steps")) << list[1].dump();
    EXPECT_EQ(list[1]["steps"][0]["step"], "write 0");
    // Locked, the one job alone.
    const ui::JobsFolder locked{dir_.string(), "b.toml"};
    // The lock narrows the list to its own job, so the broken a.toml is gone as well.
    ASSERT_EQ(locked.list().size(), 1u);
    EXPECT_EQ(locked.list()[0]["name"], "b.toml");
    // Without a folder the list is empty; it does not fall back to the current folder.
    EXPECT_TRUE(ui::JobsFolder{}.list().empty());
}

TEST_F(UiJobsFolder, ACollectJobListsItsReadsAndDeletesInTheOrderARunTakesThem) {
    write("c.toml",
          "model = \"Q580\"\n[[write]]\nindex = 1\nfile = \"p.dat\"\n"
          "[[read]]\nindex = 2\ninto = \"collected/{label}/{file}\"\ndelete-after = true\n"
          "[[read]]\nindex = 3\ninto = \"c/{file}\"\nnew-only = false\nrequired = true\n"
          "[[delete]]\nindex = 3\n");
    // The lock to c.toml leaves out the fixture's own jobs, so the one entry is the job just
    // written.
    const nlohmann::json list = ui::JobsFolder{dir_.string(), "c.toml"}.list();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(list[0].contains("steps")) << list[0].dump();
    const nlohmann::json& steps = list[0]["steps"];
    ASSERT_EQ(steps.size(), 4u) << steps.dump();
    // Keys the job leaves out are listed with their defaults: new_only is true here without being
    // written, and required is false.
    EXPECT_EQ(steps[0], (nlohmann::json{{"step", "read 2"}, {"index", 2}, {"into", "collected/{label}/{file}"},
                                        {"new_only", true}, {"delete_after", true}, {"required", false}}));
    EXPECT_EQ(steps[1], (nlohmann::json{{"step", "read 3"}, {"index", 3}, {"into", "c/{file}"},
                                        {"new_only", false}, {"delete_after", false}, {"required", true}}));
    EXPECT_EQ(steps[2], (nlohmann::json{{"step", "delete 3"}, {"index", 3}}));
    // The write stands first in the file but comes last here, after the reads and the delete.
    EXPECT_EQ(steps[3]["step"], "write 1");
}

TEST_F(UiJobsFolder, GivesThePathOfItsOwnJobsOnly) {
    struct Case {
        ui::JobsFolder jobs;
        std::string name;
        std::string why;  // empty: found
    };
    // Each refusal has its own text: a name that is no plain job name, a good name with no file
    // behind it, which includes the folder sub.toml, a job other than the locked one, and no
    // folder at all. The lock refuses b.toml although that file exists.
    const std::vector<Case> cases = {
        {{dir_.string(), std::nullopt}, "b.toml", ""},
        {{dir_.string(), std::nullopt}, "c.toml", "no such job: c.toml"},
        {{dir_.string(), std::nullopt}, "sub.toml", "no such job: sub.toml"},
        {{dir_.string(), std::nullopt}, "../b.toml", "not a job of the jobs folder: ../b.toml"},
        {{dir_.string(), "a.toml"}, "b.toml", "this station runs a.toml only"},
        {{dir_.string(), "b.toml"}, "b.toml", ""},
        {{"", std::nullopt}, "b.toml", "no jobs folder: start scanlink ui with --jobs FOLDER"},
    };
    for (const Case& c : cases) {
        std::string why;
        const auto path = c.jobs.path(c.name, why);
        EXPECT_EQ(why, c.why) << c.name;
        // A path and a reason exclude each other, so a caller may test either one.
        EXPECT_EQ(path.has_value(), c.why.empty()) << c.name;
        if (path) {
            // Each row that succeeds asks for b.toml, so the one name can be checked for all of
            // them.
            EXPECT_EQ(path->filename(), "b.toml");
        }
    }
}

}  // namespace
