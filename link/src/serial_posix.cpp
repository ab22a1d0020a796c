// The serial port on Linux: a terminal device opened non-blocking and run
// raw, with the Win32 driver time-outs rebuilt on poll(2).
//
// termios2 (<asm/termbits.h>) carries any baud rate the driver accepts
// (BOTHER), so <termios.h>, whose struct termios clashes with it, is not
// included here.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>

#include "port_name.hpp"
#include "serial_port.hpp"

namespace wirelane {

namespace {

uint64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Waits up to `ms` for `events` on fd; the poll(2) result. A signal that
// interrupts the wait does not restart it: the wait goes on for what is left
// of the time, so a process with a periodic timer still sees it end.
int pollFor(int fd, short events, uint64_t ms, short& revents) {
    const uint64_t deadline = monotonicMs() + ms;
    pollfd p{fd, events, 0};
    for (;;) {
        const uint64_t now = monotonicMs();
        const uint64_t left = now < deadline ? deadline - now : 0;
        p.revents = 0;
        const int r = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(left, INT_MAX)));
        if (r >= 0 || errno != EINTR) {
            revents = p.revents;
            return r;
        }
    }
}

bool hungUp(short revents, short wanted) {
    return (revents & wanted) == 0 && (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// A hang-up that poll(2) reports carries no error of its own: it is kept as
// EIO, what every later read or write on the terminal gets.
constexpr int kHangUpError = EIO;

// The flags writeSettings sets or clears, which the driver must keep: the
// raw line (input, output and local modes) and the control modes other
// than the rate's.
constexpr tcflag_t kRawInputOff = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                                  INPCK | IUCLC | IMAXBEL;
constexpr tcflag_t kRawLocalOff = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
constexpr tcflag_t kControlSet = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL | CREAD;

// The four fields of a termios2 record.
PortSettings fieldsOf(const termios2& t) {
    PortSettings settings;
    settings.baudRate = t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
        case CS5: settings.byteSize = 5; break;
        case CS6: settings.byteSize = 6; break;
        case CS7: settings.byteSize = 7; break;
        default: settings.byteSize = 8; break;
    }
    if ((t.c_cflag & PARENB) == 0)
        settings.parity = 0;
    else if ((t.c_cflag & CMSPAR) != 0)
        settings.parity = (t.c_cflag & PARODD) != 0 ? 3 : 4;
    else
        settings.parity = (t.c_cflag & PARODD) != 0 ? 1 : 2;
    settings.stopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : 0;
    return settings;
}

// Whether the record read back after TCSETS2 holds what was set: the four
// fields (settingsApplied), the input rate when one was given, the raw
// line and the control flags.
bool applied(const termios2& set, const termios2& back) {
    const PortSettings asked = fieldsOf(set);
    if (!settingsApplied(asked, fieldsOf(back))) return false;
    if (back.c_ispeed != 0 && !settingsApplied(asked, PortSettings{back.c_ispeed, asked.byteSize, asked.parity,
                                                                      asked.stopBits}))
        return false;
    return (back.c_iflag & kRawInputOff) == 0 && (back.c_oflag & OPOST) == 0 && (back.c_lflag & kRawLocalOff) == 0 &&
           (back.c_cflag & kControlSet) == (set.c_cflag & kControlSet) && back.c_cc[VMIN] == set.c_cc[VMIN] &&
           back.c_cc[VTIME] == set.c_cc[VTIME];
}

class PosixSerialPort final : public SerialPort {
public:
    ~PosixSerialPort() override { close(); }

    bool open(std::u16string_view name) override {
        close();
        const auto path = devicePath(name);
        if (!path) return fail(ENOENT);
        const int fd = ::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return fail(errno);
        systemError_ = 0;
        // Exclusive like a Win32 port: a second open of the same device, from
        // this process or another, fails.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            return fail(error);
        }
        // The terminal's exclusive mode keeps other programs out too. When
        // another program set it already (root opens such a port anyway), it
        // is that program's and stays when this port closes.
        int held = 0;
        if (::ioctl(fd, TIOCGEXCL, &held) == 0 && held == 0)
            exclusiveSet_ = ::ioctl(fd, TIOCEXCL) == 0;  // fails only on a non-terminal, which readSettings refuses
        setLowLatency(fd);
        // A new Win32 handle starts with empty queues; a terminal keeps what
        // came while nobody had it open (a pseudo-terminal keeps the reply
        // that a killed program never read, which the next link would take
        // for its own). Both queues start empty here too.
        ::ioctl(fd, TCFLSH, TCIOFLUSH);
        fd_ = fd;
        timeouts_ = PortTimeouts{0, 0, 20, 0, 20};
        return true;
    }

    bool isOpen() const override { return fd_ >= 0; }

    void close() override {
        if (fd_ < 0) return;
        restoreLowLatency(fd_);
        if (exclusiveSet_) ::ioctl(fd_, TIOCNXCL);
        exclusiveSet_ = false;
        ::close(fd_);
        fd_ = -1;
    }

    bool readSettings(PortSettings& settings) override {
        if (fd_ < 0) return false;
        if (::ioctl(fd_, TCGETS2, &tio_) != 0) return fail(errno);
        settings = fieldsOf(tio_);
        return true;
    }

    bool writeSettings(const PortSettings& settings) override {
        if (fd_ < 0) return false;
        if (settings.baudRate == 0) return fail(EINVAL);
        static constexpr tcflag_t kSizeFlags[] = {CS5, CS6, CS7, CS8};
        static constexpr tcflag_t kParityFlags[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD,
                                                    PARENB | CMSPAR};
        if (settings.byteSize < 5 || settings.byteSize > 8) return fail(EINVAL);
        if (settings.parity >= std::size(kParityFlags)) return fail(EINVAL);
        if (settings.stopBits != 0 && settings.stopBits != 2) return fail(EINVAL);  // 1.5 stop bits: refused

        termios2 t = tio_;
        // Raw and binary: no echo, no translation, no signals, no flow control.
        t.c_iflag &= ~kRawInputOff;
        t.c_oflag &= ~tcflag_t(OPOST);
        t.c_lflag &= ~kRawLocalOff;
        t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
        t.c_cflag |= CLOCAL | CREAD | BOTHER | kSizeFlags[settings.byteSize - 5] | kParityFlags[settings.parity];
        if (settings.stopBits == 2) t.c_cflag |= CSTOPB;
        t.c_ispeed = settings.baudRate;
        t.c_ospeed = settings.baudRate;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if (::ioctl(fd_, TCSETS2, &t) != 0) return fail(errno);
        // A driver may take the call and keep another value: the 8250 keeps
        // the old rate for one beyond its clock, a pseudo-terminal keeps 8
        // data bits without parity. Only what reads back counts.
        termios2 back{};
        if (::ioctl(fd_, TCGETS2, &back) != 0) return fail(errno);
        tio_ = back;
        if (!applied(t, back)) return fail(EINVAL);
        return true;
    }

    // Nothing in this port waits for events or keeps overlapped requests, so
    // the event mask and the abort of pending requests have nothing to do.
    bool setEventMask(uint32_t) override { return fd_ >= 0; }
    bool purge(uint32_t) override { return fd_ >= 0; }
    // The kernel sizes a terminal's queues itself.
    bool setupQueues(uint32_t, uint32_t) override { return fd_ >= 0; }

    bool setTimeouts(const PortTimeouts& timeouts) override {
        if (fd_ < 0) return false;
        timeouts_ = timeouts;
        return true;
    }

    bool waitingBytes(uint32_t& count) override { return queueCount(FIONREAD, count); }

    bool waitForInput(uint32_t milliseconds) override {
        if (fd_ < 0) return false;
        short revents = 0;
        if (pollFor(fd_, POLLIN, milliseconds, revents) < 0) return fail(errno);
        return !hungUp(revents, POLLIN) || fail(kHangUpError);
    }

    bool awaitByte(uint32_t milliseconds, uint8_t& byte, bool& got) override {
        got = false;
        if (fd_ < 0) return false;
        short revents = 0;
        if (pollFor(fd_, POLLIN, milliseconds, revents) < 0) return fail(errno);
        if (hungUp(revents, POLLIN)) return fail(kHangUpError);
        const ssize_t r = ::read(fd_, &byte, 1);
        if (r == 1) got = true;
        return r >= 0 || errno == EAGAIN || errno == EINTR || fail(errno);
    }

    bool read(uint8_t* buffer, uint32_t count, uint32_t& got) override {
        got = 0;
        if (fd_ < 0) return false;
        const uint64_t deadline = monotonicMs() + timeouts_.readTotalConstant;
        bool hangUpSeen = false;
        while (got < count) {
            const ssize_t r = ::read(fd_, buffer + got, count - got);
            if (r > 0) {
                got += static_cast<uint32_t>(r);
                continue;
            }
            if (r < 0 && errno != EAGAIN && errno != EINTR) return fail(errno);
            // A terminal that hung up (an unplugged adapter) polls readable
            // and reads nothing for ever: that is the end, not a silence.
            if (r == 0 && hangUpSeen) return got > 0 || fail(kHangUpError);
            const uint64_t now = monotonicMs();
            if (now >= deadline) break;
            short revents = 0;
            if (pollFor(fd_, POLLIN, deadline - now, revents) < 0) return fail(errno);
            if (hungUp(revents, POLLIN)) return got > 0 || fail(kHangUpError);
            hangUpSeen = (revents & (POLLHUP | POLLERR)) != 0;
        }
        return true;
    }

    bool write(const uint8_t* data, uint32_t count, uint32_t& written) override {
        written = 0;
        if (fd_ < 0) return false;
        const uint64_t deadline = monotonicMs() + timeouts_.writeTotalConstant;
        while (written < count) {
            const ssize_t r = ::write(fd_, data + written, count - written);
            if (r > 0) {
                written += static_cast<uint32_t>(r);
                continue;
            }
            if (r < 0 && errno != EAGAIN && errno != EINTR) return fail(errno);
            const uint64_t now = monotonicMs();
            if (now >= deadline) break;
            short revents = 0;
            if (pollFor(fd_, POLLOUT, deadline - now, revents) < 0) return fail(errno);
            if (hungUp(revents, POLLOUT)) return fail(kHangUpError);
        }
        return true;
    }

    bool queuedOutput(uint32_t& count) override { return queueCount(TIOCOUTQ, count); }

    // The queue empties at the line rate; a millisecond between looks is
    // short beside a frame on the wire. An interrupted sleep just returns.
    bool waitForOutput(uint32_t milliseconds) override {
        if (fd_ < 0) return false;
        const timespec pause{0, milliseconds >= 1 ? 1000000L : 0L};
        ::nanosleep(&pause, nullptr);
        return true;
    }

private:
    // One queue's byte count: FIONREAD for input, TIOCOUTQ for output.
    bool queueCount(unsigned long request, uint32_t& count) {
        int n = 0;
        if (fd_ < 0) return false;
        if (::ioctl(fd_, request, &n) != 0) return fail(errno);
        if (n < 0) return fail(EIO);
        count = static_cast<uint32_t>(n);
        return true;
    }

    // USB-serial adapters hold short replies back up to 16 ms unless asked
    // not to. Drivers without the setting refuse it, which is fine. The flag
    // is put back as it was when the port closes.
    void setLowLatency(int fd) {
        serial_struct serial{};
        if (::ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0) return;
        serial.flags |= ASYNC_LOW_LATENCY;
        lowLatencySet_ = ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
    }

    void restoreLowLatency(int fd) {
        if (!lowLatencySet_) return;
        lowLatencySet_ = false;
        serial_struct serial{};
        if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
        serial.flags &= ~ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }

    bool lowLatencySet_ = false;
    bool exclusiveSet_ = false;  // this port set the terminal's exclusive mode
    int fd_ = -1;
    termios2 tio_{};
    PortTimeouts timeouts_{0, 0, 20, 0, 20};
};

class MonotonicTick final : public TickClock {
public:
    uint32_t now() override { return static_cast<uint32_t>(monotonicMs()); }
};

}  // namespace

std::unique_ptr<SerialPort> createSerialPort() { return std::make_unique<PosixSerialPort>(); }

SerialPort& systemPort() {
    static SerialPort* const port = createSerialPort().release();
    return *port;
}

TickClock& systemClock() {
    static TickClock* const clock = new MonotonicTick();
    return *clock;
}

}  // namespace wirelane
