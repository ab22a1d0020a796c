// Request building and reply reading shared by the link and device commands.
#pragma once

#include "link_core.hpp"

namespace wirelane {

// Writes 0xA5, the opcode, the first countA bytes of parameter buffer A, the
// first countB of B and, when asked, their checksum into the frame buffer;
// returns the frame length. The caller keeps the frame within 512 bytes.
uint32_t buildFrame(LinkState& s, uint8_t opcode, uint32_t countA, uint32_t countB, bool withChecksum);
// Builds the command's request from the parameter buffers and sends it.
bool sendRequest(LinkState& s, Command command, uint32_t countA, uint32_t countB);
// Reads the command's reply (its reply opcode and length from the table); a
// reply that the table does not check is read and not looked at.
bool awaitReply(LinkState& s, Command command);

}  // namespace wirelane
