#pragma once

#include <cstdint>

namespace scansim {

// The output rate, in baud, that the terminal on `fd` is set to; 0 when it
// cannot be read. On a pseudo-terminal's master the settings read are the
// other end's: what the program holding the terminal as its port set.
uint32_t terminalLineRate(int fd);

}  // namespace scansim
