// scanlink ui --demo: the pages on emulators instead of real scanners.
// The emulators are child processes (scansim, from this program's folder),
// each serving a pseudo-terminal whose link in a folder of the demo's own
// becomes an offered port; beside them a jobs folder with example jobs and
// their files. All of it goes with the object: the emulators are ended and
// the folder removed. The folder is named as the server's scratch folder
// ("scanlink-ui-PID-demo-..."), so that a server killed outright leaves it
// to the next one to remove (ui/leftovers.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/child_process.hpp"

namespace scanlink::ui {

// One emulator of the demo.
struct DemoEmulator {
    std::string name;   // "q580-a"
    std::string model;  // "Q580"
    std::string fault;  // what is wrong with its cradle, for people; empty: nothing
    std::vector<std::string> faultRules;  // scansim's --fault rules for it
};

// The emulators a demo starts: two Q580s, a K410 and a Q580 whose cradle
// has a fault.
std::vector<DemoEmulator> demoEmulators();

class DemoRig {
public:
    // Makes the folder, the example jobs and starts the emulators; throws
    // std::runtime_error with the reason when the demo cannot run (on
    // Windows, which has no pseudo-terminals for the emulators; scansim
    // missing or not coming up), having removed what it had made.
    DemoRig();
    ~DemoRig();
    DemoRig(const DemoRig&) = delete;
    DemoRig& operator=(const DemoRig&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // The emulators' ports (the links to their terminals), in order.
    std::vector<std::string> ports() const;
    std::string jobsFolder() const { return (folder_ / "jobs").string(); }
    // What /api/state says of it: {"emulators": [{"port", "name", "model", "fault"}], "jobs": folder}.
    nlohmann::json stateJson() const;

private:
    void stopAll();

    std::filesystem::path folder_;
    struct Running {
        DemoEmulator emulator;
        std::string port;
        std::unique_ptr<ChildProcess> process;
    };
    std::vector<Running> running_;
};

// scanlink ui --demo: refuses ports or jobs of the user's (exit code 2),
// starts the rig into `rig` (exit code 1 with the reason on standard error
// when it cannot), says so on standard output and gives its ports and jobs
// folder as the server's. nullopt when the demo runs.
std::optional<int> startDemo(std::unique_ptr<DemoRig>& rig, std::vector<std::string>& ports, std::string& jobs);

}  // namespace scanlink::ui
