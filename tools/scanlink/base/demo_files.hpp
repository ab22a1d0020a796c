// The example files of the demos (scanlink demo, scanlink ui --demo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scanlink {

// A program file for the Q580 of the demos: a head in the device's format
// and a body of pseudo-random bytes.
std::vector<uint8_t> demoProgram(size_t size);

}  // namespace scanlink
