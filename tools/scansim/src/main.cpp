// scansim: a K410 or Q580 scanner on a pseudo-terminal.
//
//   scansim Q580 --store ./device --link /tmp/scanner
//
// prints the terminal's path, serves until interrupted, and keeps the
// device's files in the store folder.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "link_codes.h"
#include "scansim/pty_server.hpp"

namespace {

// A signal handler is passed no context, so it reaches the server through this pointer. main sets
// it before installing the handlers and clears it once serve() has returned, while the server
// still exists.
scansim::PtyServer* g_server = nullptr;

extern "C" void onSignal(int) {
    // requestStop() does one atomic exchange and at most one write to a pipe, which a handler may
    // do; stop() would also join a thread, which it may not.
    if (g_server != nullptr) g_server->requestStop();
}

// Runs on the serving thread after send(), which alters a copy of its own, so the reply logged is
// the one the device produced even when a fault changed what went out.
void logExchange(const scansim::Exchange& ex) {
    const scan::models::OpInfo* op = scan::models::findOp(ex.opcode);
    std::fprintf(stderr, "#%u %s (0x%02X)", ex.number, op != nullptr ? std::string(op->name).c_str() : "unknown",
                 ex.opcode);
    // Byte 1 marks an error reply and byte 2 holds its code, hence the minimum of three. A reply
    // of length 0 adds nothing to the log line.
    if (ex.replyLength >= 3 && ex.reply[1] == scan::models::kErrorReply)
        std::fprintf(stderr, " -> error 0x%02X", ex.reply[2]);
    else if (ex.replyLength > 0)
        std::fprintf(stderr, " -> 0x%02X, %u bytes", ex.reply[1], ex.replyLength);
    if (ex.fault) std::fprintf(stderr, " [fault injected]");
    std::fputc('\n', stderr);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"scansim: a K410 or Q580 scanner on a pseudo-terminal"};
    app.set_version_flag("--version",
                         std::string("scansim ") + SCAN_VERSION + "\nlink codes: " +
                             (SCAN_LINK_CODES_SET != 0 ? "set for real scanners" : "the build's defaults"),
                         "print the version and exit");
    std::string model = "Q580";
    std::string linkCode;
    std::string store = "scansim-store";
    std::string linkPath;
    uint32_t lineBaud = 0;
    std::vector<std::string> faults;
    bool verbose = false;
    bool stillClock = false;
    app.add_option("model", model, "model to play: K410 or Q580")->check(CLI::IsMember({"K410", "Q580"}));
    app.add_option("--link-code", linkCode, "link code the device accepts (8 characters; default: the build's)");
    app.add_option("--store", store, "folder holding the device's files")->capture_default_str();
    app.add_option("--link", linkPath, "also make a symbolic link to the terminal at this path");
    app.add_option("--line-baud", lineBaud, "delay each reply by its request and reply at this baud rate");
    app.add_option("--fault", faults,
                   "inject a fault: [N:|COMMAND#N:]ACTION, ACTION one of drop, delay=MS, "
                   "corrupt[=OFFSET], cut[=BYTES], error=CODE, stray[=HEX], hangup "
                   "(e.g. WriteData#3:error=0x88); repeatable");
    app.add_flag("-v,--verbose", verbose,
                 "log every exchange on standard error, and the line rate the terminal is set to whenever "
                 "it changes");
    app.add_flag("--still-clock", stillClock,
                 "the clock keeps the value last set instead of counting seconds (for scripted tests)");
    // The macro itself returns from main on a bad argument and after --help or --version, so no
    // terminal is opened in those cases.
    CLI11_PARSE(app, argc, argv);

    // An empty code passes, since the constructor then takes the model's own. Bad values found
    // here and in the loop below exit with 2, while a caught exception exits with 1.
    if (!linkCode.empty() && linkCode.size() != 8) {
        std::cerr << "scansim: --link-code must be exactly 8 characters\n";
        return 2;
    }
    std::vector<scansim::FaultRule> rules;
    for (const auto& text : faults) {
        std::string why;
        auto rule = scansim::parseFaultRule(text, &why);
        if (!rule) {
            std::cerr << "scansim: --fault " << text << ": " << why << "\n";
            return 2;
        }
        rules.push_back(*rule);
    }

    try {
        scansim::PtyServer::Options options;
        options.model = model;
        options.linkCode = linkCode;
        options.store = store;
        options.lineBaud = lineBaud;
        if (verbose) {
            options.onExchange = logExchange;
            options.onLineRate = [](uint32_t baud) { std::fprintf(stderr, "line rate %u baud\n", baud); };
        }
        scansim::PtyServer server(options);
        // faults() takes no lock, so the rules go in before serve() starts handling requests.
        for (auto& r : rules) server.faults().add(r);
        if (stillClock)
            server.inspect([](scansim::Device& d) {
                d.setTimeSource([] { return int64_t{0}; });
                return 0;
            });

        if (!linkPath.empty()) {
            std::error_code ec;
            // is_symlink() looks at the link itself, so a leftover link is replaced even if its
            // terminal is gone. Anything else at this path stays, and create_symlink() then
            // throws.
            if (std::filesystem::is_symlink(linkPath, ec)) std::filesystem::remove(linkPath, ec);
            std::filesystem::create_symlink(server.path(), linkPath);
        }
        // std::endl flushes, so a script reading standard output through a pipe has the path
        // before serve() blocks.
        std::cout << server.path() << std::endl;
        std::cerr << "scansim: " << model << " on " << server.path()
                  << (linkPath.empty() ? "" : " (" + linkPath + ")") << ", store "
                  << std::filesystem::absolute(store).string() << "; Ctrl-C stops\n";

        g_server = &server;
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        server.serve();
        g_server = nullptr;
        if (!linkPath.empty()) {
            std::error_code ec;
            std::filesystem::remove(linkPath, ec);
        }
        // A hang-up still exits with 0.
        if (server.hungUp()) std::cerr << "scansim: hung up the line (fault)\n";
    } catch (const std::exception& e) {
        std::cerr << "scansim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
