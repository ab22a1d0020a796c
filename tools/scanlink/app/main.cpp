// scanlink: the command-line host of the two scanner libraries.
//
//   scanlink --port /dev/ttyUSB0 detect
//   scanlink --sim Q580 write 0 program.bin
//   scanlink demo

#include "app/main.hpp"

#include "app/cli.hpp"
#include "app/subcommands.hpp"

namespace scanlink::app {

int runProgram(int argc, char** argv) {
    cli::CommandLine commandLine;
    if (const auto ended = commandLine.parse(argc, argv)) return *ended;
    return runSubcommand(commandLine.command(), commandLine.values());
}

}  // namespace scanlink::app
