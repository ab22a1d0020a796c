// What each subcommand does once the command line is parsed: one table of
// subcommands by name (cli.hpp's CommandLine::command()).
#pragma once

#include <string>
#include <vector>

#include "app/cli.hpp"

namespace scanlink::app {

// Runs `command` ("write", "clock get", ...) with the values the command
// line set; returns the exit code (exit_code.hpp).
int runSubcommand(const std::string& command, cli::Values& values);

// The names runSubcommand knows, in the table's order.
std::vector<std::string> subcommandNames();

}  // namespace scanlink::app
