// The line rate a terminal is set to, read with termios2 (<asm/termbits.h>),
// which gives any rate as a number; its struct termios clashes with
// <termios.h>, so this stands in a file of its own.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "scansim/line_rate.hpp"

namespace scansim {

uint32_t terminalLineRate(int fd) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return 0;
    return tio.c_ospeed;
}

}  // namespace scansim
