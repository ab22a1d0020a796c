// The single commands of scanlink, each run with the Host of its call
// (command_host.hpp); `run` has a folder of its own (run/run.hpp).
#pragma once

#include <cstdint>
#include <string>

#include "commands/command_host.hpp"

namespace scanlink {

void cmdPorts(Host& host, const std::string& labelsFile);
void cmdDetect(Host& host);
// `held`: each row also says whether the scanner holds the file, with the
// length it reports and its head's model text and checksum.
void cmdFiles(Host& host, bool held = false);
void cmdHead(Host& host, int index);
void cmdWrite(Host& host, int index, const std::string& file);
void cmdRead(Host& host, int index, const std::string& file);
void cmdDelete(Host& host, int index);
void cmdClockGet(Host& host);
void cmdClockSet(Host& host, uint32_t value);
void cmdVerify(Host& host, int index, const std::string& file);
// Every job against the built-in emulators (demo.cpp).
void cmdDemo(Host& host);

}  // namespace scanlink
