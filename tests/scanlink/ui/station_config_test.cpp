// A station's file of scanlink ui options: what it sets, that the command
// line's own win, and the clear refusal of a file that cannot be used.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ui/station_config.hpp"

namespace fs = std::filesystem;

namespace {

// Feeds small TOML texts to readUiConfig and checks the options and the error text that come back.
// Each test writes its text through the fixture as station.toml in a folder of its own, then reads
// it into options that are either fresh or already partly filled. The folder is part of the
// expected result, since relative job and label paths must come back joined to it.
class StationConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // The random number keeps tests running at the same time out of each other's folder, as
        // they all use the same file name.
        dir_ = fs::temp_directory_path() / ("scanlink-config-" + std::to_string(std::random_device()()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // With an error code a failed removal is ignored instead of throwing out of the teardown.
        fs::remove_all(dir_, ec);
    }
    std::string write(const std::string& text) {
        const fs::path p = dir_ / "station.toml";
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the path is returned. A second call replaces the first text.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    fs::path dir_;
};

TEST_F(StationConfig, SetsWhatTheCommandLineLeftUnset) {
    const std::string file = write(
        "listen = \"0.0.0.0:8080\"\njobs = \"/etc/scanlink/jobs\"\nports = [\"/dev/scanlink/*\", \"/dev/ttyS1\"]\n"
        "labels = \"labels.toml\"\ntoken_file = \"/var/lib/scanlink/ui-token\"\n");
    scanlink::UiOptions o;
    std::string error;
    ASSERT_TRUE(scanlink::readUiConfig(file, o, error)) << error;
    EXPECT_EQ(o.listen, "0.0.0.0:8080");
    EXPECT_EQ(o.jobs, "/etc/scanlink/jobs");
    EXPECT_EQ(o.ports, (std::vector<std::string>{"/dev/scanlink/*", "/dev/ttyS1"}));
    EXPECT_EQ(fs::path(o.labels), dir_ / "labels.toml");  // from the file's own folder
    EXPECT_EQ(o.tokenFile, "/var/lib/scanlink/ui-token");

    scanlink::UiOptions given;
    given.listen = "127.0.0.1:9000";
    given.ports = {"/dev/ttyUSB0"};
    // Only jobs is still unset here, so it alone comes from the file. The ports are given as one
    // bare string, which is accepted like a list.
    ASSERT_TRUE(scanlink::readUiConfig(write("listen = \"0.0.0.0:8080\"\nports = \"/dev/scanlink/*\"\njobs = \"j\"\n"),
                                       given, error));
    EXPECT_EQ(given.listen, "127.0.0.1:9000");
    EXPECT_EQ(given.ports, std::vector<std::string>{"/dev/ttyUSB0"});
    EXPECT_EQ(fs::path(given.jobs), dir_ / "j");

    // A port is a name as --port takes it, never a file beside the file.
    scanlink::UiOptions named;
    ASSERT_TRUE(scanlink::readUiConfig(write("ports = [\"COM3\", \"ttyUSB0\"]\n"), named, error));
    EXPECT_EQ(named.ports, (std::vector<std::string>{"COM3", "ttyUSB0"}));
}

TEST_F(StationConfig, AFileThatCannotBeUsedIsRefusedSayingWhatAndWhere) {
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"listen = 8080\n", "line 1: 'listen' must be a text in quotes"},
        {"jobs = \"j\"\nport = [\"/dev/ttyUSB0\"]\n", "line 2: unknown key 'port' (listen, jobs, ports, labels, token_file)"},
        {"ports = [\"a\", 3]\n", "line 1: 'ports' must be a list of ports or patterns in quotes"},
        {"ports = { a = 1 }\n", "'ports' must be a list"},
        {"labels = \"\"\n", "'labels' must be a text in quotes"},
        {"listen = \"unclosed\n", "line 1: "},
    };
    // Each text is matched as a part of the error, because the folder's name in it differs from
    // run to run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        scanlink::UiOptions o;
        std::string error;
        EXPECT_FALSE(scanlink::readUiConfig(write(c.text), o, error));
        EXPECT_NE(error.find("config file "), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    scanlink::UiOptions o;
    std::string error;
    EXPECT_FALSE(scanlink::readUiConfig((dir_ / "none.toml").string(), o, error));
    EXPECT_NE(error.find("none.toml: no such file"), std::string::npos) << error;
}

}  // namespace
