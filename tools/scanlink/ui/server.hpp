// scanlink ui: a local web server for people, with a page for one scanner
// and a page for a station of many, opened in the user's own browser. The
// scanners are driven by this program started again as child processes
// (single commands, and `run` for a station), so that ports work in
// parallel and a port that fails cannot take the server down.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/writer.hpp"

namespace scanlink {

struct UiOptions {
    std::vector<std::string> ports;  // the ports offered: names or patterns; empty: the USB serial adapters present
    std::string jobs;                // the folder of job files for the station page
    std::string listen;              // ADDR:PORT; empty: the loopback address on a free port
    bool noBrowser = false;
    std::string labels;              // a labels file (as run's --labels): the cradles' names on the pages
    std::string tokenFile;           // where the session token is written; empty: printed in the address
    std::string metricsTokenFile;    // the token of GET /metrics; empty: no /metrics
    uint32_t baud = 115200;
    HistorySettings history;         // passed on to every command the server starts
    bool demo = false;               // emulators and example jobs of its own (ui/demo.hpp)
};

// Runs the server until Ctrl-C (the first lets the transfers in progress
// finish; a second stops them at once). Returns the exit code.
int cmdUi(const UiOptions& options);

}  // namespace scanlink
