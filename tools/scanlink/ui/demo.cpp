/*
 * Runs the demo's emulators as child processes in a temporary folder that also holds example jobs.
 * startDemo() builds a DemoRig and hands its ports and jobs folder to the caller through the
 * reference parameters. The constructor writes the jobs first and then starts the emulators one
 * after another, waiting for each to serve. Both a failed start and the destructor go through
 * stopAll(), so the children and the folder have one way out.
 */
#include "ui/demo.hpp"

#include <chrono>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/demo_files.hpp"
#include "sys/host.hpp"
#include "sys/left_folders.hpp"
#include "ui/leftovers.hpp"

namespace scanlink::ui {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

#ifndef _WIN32
namespace {

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers opening and
    // writing.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The example jobs: a Q580 set up in full (program, data file, read back
// and compared, clock), and its clock alone.
void writeJobs(const fs::path& jobs) {
    // create_directory makes one level only, so the rig's folder must exist already.
    fs::create_directory(jobs);
    writeFile(jobs / "q580-program.bin", demoProgram(96 * 1024 + 100));
    std::vector<uint8_t> table(1500);
    // Fills the table with a repeating byte pattern: index 0 gives 3, index 36 gives 255, and
    // index 37 gives 262, which the cast wraps to 6.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 7 + 3);
    writeFile(jobs / "q580-table.dat", table);
    writeText(jobs / "q580-full.toml",
              "# Example job of scanlink ui --demo: the program and a data file, each read back\n"
              "# and compared, then the clock.\n"
              "model = \"Q580\"\nclock = \"now\"\nverify = true\n\n"
              "[[write]]\nindex = 0\nfile = \"q580-program.bin\"\n\n"
              "[[write]]\nindex = 1\nfile = \"q580-table.dat\"\n");
    writeText(jobs / "q580-clock.toml",
              "# Example job of scanlink ui --demo: the clock alone.\nmodel = \"Q580\"\nclock = \"now\"\n");
}

}  // namespace
#endif

std::vector<DemoEmulator> demoEmulators() {
    // The order here is the order of starting, and so that of ports() and stateJson(). Names must
    // differ, as each becomes a link and a store name in the same folder.
    return {
        {"q580-a", "Q580", "", {}},
        {"q580-b", "Q580", "", {}},
        {"k410", "K410", "", {}},
        {"q580-faulty", "Q580", "its cradle refuses every clock set", {"SetRTC#*:error=0x8E"}},
    };
}

// When this throws, the destructor does not run, as the object was never complete; the outer catch
// therefore cleans up itself.
DemoRig::DemoRig() {
#ifdef _WIN32
    throw std::runtime_error(
        "--demo is not available on Windows: its emulators serve pseudo-terminals, which Windows does not have");
#else
    const fs::path scansim = programDir() / "scansim";
    std::error_code ec;
    // The error code form gives false for a missing file instead of throwing, so the message below
    // is the one the user sees.
    if (!fs::is_regular_file(scansim, ec))
        throw std::runtime_error("--demo needs the emulator scansim beside scanlink (" + scansim.string() + ")");
    std::string error;
    folder_ = makeOwnFolder(ownedFolderPrefix(kScratchKind) + "demo-", error);
    if (folder_.empty()) throw std::runtime_error("--demo: " + error);
    try {
        try {
            writeJobs(folder_ / "jobs");
        } catch (const std::exception& e) {
            // Adds the --demo prefix that the messages from the file writers lack.
            throw std::runtime_error(std::string("--demo: ") + e.what());
        }
        for (const DemoEmulator& e : demoEmulators()) {
            const fs::path link = folder_ / e.name;
            // Each emulator gets a store of its own, so the two plain Q580s do not share one.
            std::vector<std::string> args = {e.model, "--store", (folder_ / (e.name + "-store")).string(), "--link",
                                             link.string()};
            for (const std::string& rule : e.faultRules) args.insert(args.end(), {"--fault", rule});
            // Recorded before the wait below, so that stopAll() also ends a child that started but
            // never served.
            running_.push_back({e, link.string(), ChildProcess::start(scansim, args)});
            ChildProcess& child = *running_.back().process;
            // Its terminal's link appears once it serves (at most 5 s).
            const auto by = std::chrono::steady_clock::now() + 5s;
            // Polls every 10 ms. The limit is per emulator, so four slow ones could take close to
            // 20 s together.
            while (!fs::is_symlink(link, ec)) {
                if (child.wait(0ms) || std::chrono::steady_clock::now() > by)
                    throw std::runtime_error("--demo: the emulator " + e.name + " did not come up");
                std::this_thread::sleep_for(10ms);
            }
        }
    } catch (...) {
        stopAll();
        throw;
    }
#endif
}

DemoRig::~DemoRig() { stopAll(); }

void DemoRig::stopAll() {
    // The children are ended before the folder goes, since their stores and links are in it.
    for (Running& r : running_) r.process->kill();
    running_.clear();
    if (!folder_.empty()) {
        // The error code form keeps a failed removal from throwing, which matters because the
        // destructor comes through here.
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
}

std::vector<std::string> DemoRig::ports() const {
    std::vector<std::string> ports;
    for (const Running& r : running_) ports.push_back(r.port);
    return ports;
}

json DemoRig::stateJson() const {
    json emulators = json::array();
    for (const Running& r : running_)
        emulators.push_back({{"port", r.port}, {"name", r.emulator.name}, {"model", r.emulator.model},
                             {"fault", r.emulator.fault}});
    return {{"emulators", emulators}, {"jobs", jobsFolder()}};
}

// The rig must outlive the use of `ports` and `jobs`: destroying it ends the emulators and removes
// the folder they point to.
std::optional<int> startDemo(std::unique_ptr<DemoRig>& rig, std::vector<std::string>& ports, std::string& jobs) {
    if (!ports.empty() || !jobs.empty()) {
        std::cerr << "scanlink: ui --demo offers emulators and example jobs of its own: give no --port or --jobs\n";
        return 2;
    }
    try {
        rig = std::make_unique<DemoRig>();
    } catch (const std::exception& e) {
        std::cerr << "scanlink: ui " << e.what() << "\n";
        return 1;
    }
    ports = rig->ports();
    jobs = rig->jobsFolder();
    std::cout << "scanlink ui: demo: emulators, not scanners, and example jobs in " << rig->folder().string()
              << " (all removed again by Ctrl-C)" << std::endl;
    return std::nullopt;
}

}  // namespace scanlink::ui
