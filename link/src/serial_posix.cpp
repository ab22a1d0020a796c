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

class PosixSerialPort final : public SerialPort {
public:
    ~PosixSerialPort() override { close(); }

    bool open(std::u16string_view name) override {
        close();
        const auto path = devicePath(name);
        openError_ = ENOENT;
        if (!path) return false;
        const int fd = ::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        openError_ = fd < 0 ? errno : 0;
        if (fd < 0) return false;
        // Exclusive like a Win32 port: a second open of the same device, from
        // this process or another, fails.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            openError_ = errno;
            ::close(fd);
            return false;
        }
        ::ioctl(fd, TIOCEXCL);  // fails only on a non-terminal, which readSettings refuses
        setLowLatency(fd);
        fd_ = fd;
        timeouts_ = PortTimeouts{0, 0, 20, 0, 20};
        return true;
    }

    bool isOpen() const override { return fd_ >= 0; }

    void close() override {
        if (fd_ < 0) return;
        restoreLowLatency(fd_);
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        fd_ = -1;
    }

    bool readSettings(PortSettings& settings) override {
        if (fd_ < 0 || ::ioctl(fd_, TCGETS2, &tio_) != 0) return false;
        settings.baudRate = tio_.c_ospeed;
        switch (tio_.c_cflag & CSIZE) {
            case CS5: settings.byteSize = 5; break;
            case CS6: settings.byteSize = 6; break;
            case CS7: settings.byteSize = 7; break;
            default: settings.byteSize = 8; break;
        }
        if ((tio_.c_cflag & PARENB) == 0)
            settings.parity = 0;
        else if ((tio_.c_cflag & CMSPAR) != 0)
            settings.parity = (tio_.c_cflag & PARODD) != 0 ? 3 : 4;
        else
            settings.parity = (tio_.c_cflag & PARODD) != 0 ? 1 : 2;
        settings.stopBits = (tio_.c_cflag & CSTOPB) != 0 ? 2 : 0;
        return true;
    }

    bool writeSettings(const PortSettings& settings) override {
        if (fd_ < 0 || settings.baudRate == 0) return false;
        static constexpr tcflag_t kSizeFlags[] = {CS5, CS6, CS7, CS8};
        static constexpr tcflag_t kParityFlags[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD,
                                                    PARENB | CMSPAR};
        if (settings.byteSize < 5 || settings.byteSize > 8) return false;
        if (settings.parity >= std::size(kParityFlags)) return false;
        if (settings.stopBits != 0 && settings.stopBits != 2) return false;  // 1.5 stop bits: refused

        termios2 t = tio_;
        // Raw and binary: no echo, no translation, no signals, no flow control.
        t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                               INPCK | IUCLC | IMAXBEL);
        t.c_oflag &= ~tcflag_t(OPOST);
        t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
        t.c_cflag |= CLOCAL | CREAD | BOTHER | kSizeFlags[settings.byteSize - 5] | kParityFlags[settings.parity];
        if (settings.stopBits == 2) t.c_cflag |= CSTOPB;
        t.c_ispeed = settings.baudRate;
        t.c_ospeed = settings.baudRate;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if (::ioctl(fd_, TCSETS2, &t) != 0) return false;
        tio_ = t;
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
        const int r = pollFor(fd_, POLLIN, milliseconds, revents);
        return r >= 0 && !hungUp(revents, POLLIN);
    }

    bool awaitByte(uint32_t milliseconds, uint8_t& byte, bool& got) override {
        got = false;
        if (fd_ < 0) return false;
        short revents = 0;
        if (pollFor(fd_, POLLIN, milliseconds, revents) < 0) return false;
        if (hungUp(revents, POLLIN)) return false;
        const ssize_t r = ::read(fd_, &byte, 1);
        if (r == 1) got = true;
        return r >= 0 || errno == EAGAIN || errno == EINTR;
    }

    bool read(uint8_t* buffer, uint32_t count, uint32_t& got) override {
        got = 0;
        if (fd_ < 0) return false;
        const uint64_t deadline = monotonicMs() + timeouts_.readTotalConstant;
        while (got < count) {
            const ssize_t r = ::read(fd_, buffer + got, count - got);
            if (r > 0) {
                got += static_cast<uint32_t>(r);
                continue;
            }
            if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
            const uint64_t now = monotonicMs();
            if (now >= deadline) break;
            short revents = 0;
            if (pollFor(fd_, POLLIN, deadline - now, revents) < 0) return false;
            if (hungUp(revents, POLLIN)) return got > 0;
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
            if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
            const uint64_t now = monotonicMs();
            if (now >= deadline) break;
            short revents = 0;
            if (pollFor(fd_, POLLOUT, deadline - now, revents) < 0) return false;
            if (hungUp(revents, POLLOUT)) return false;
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
    bool queueCount(unsigned long request, uint32_t& count) const {
        int n = 0;
        if (fd_ < 0 || ::ioctl(fd_, request, &n) != 0 || n < 0) return false;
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
