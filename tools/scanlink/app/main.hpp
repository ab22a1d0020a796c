// The program scanlink, after the platform's entry (main_posix.cpp,
// main_win32.cpp) has its arguments as bytes.
#pragma once

namespace scanlink::app {

// Parses the command line and runs the subcommand it names; returns the
// exit code.
int runProgram(int argc, char** argv);

}  // namespace scanlink::app
