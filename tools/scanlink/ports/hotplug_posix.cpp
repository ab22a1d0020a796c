// The kernel's device events on Linux: a NETLINK_KOBJECT_UEVENT socket in
// the kernel's multicast group, read without blocking.

#include "ports/hotplug.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace scanlink {

namespace {

// The kernel's group; udev's daemon sends its own messages on another.
constexpr unsigned kKernelGroup = 1;

// Owns the netlink socket and both ends of a pipe; wake() writes to the pipe to end a poll() that
// watches the two together.
class UeventSocket final : public PortEvents {
public:
    UeventSocket(int fd, int wakeRead, int wakeWrite) : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
    ~UeventSocket() override {
        ::close(fd_);
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }

    // Waits once, then reads all that is queued. The list is empty after a timeout, a signal, a
    // wake() alone, or messages that are not about terminals.
    std::vector<PortEvent> take(int ms) override {
        std::vector<PortEvent> events;
        pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(p, 2, ms) <= 0) return events;
        if (p[1].revents != 0) {
            char bytes[16];
            // Empties the pipe, so that several wake() calls end one wait and not the next ones
            // too. The read end does not block, which ends the loop.
            while (::read(wakeRead_, bytes, sizeof bytes) > 0) {
            }
        }
        if (p[0].revents == 0) return events;
        for (;;) {
            sockaddr_nl from{};
            iovec io{buffer_, sizeof buffer_};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &io;
            msg.msg_iovlen = 1;
            const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            // Usually EAGAIN: the queue is empty. After ENOBUFS the caller gets a Rescan behind
            // the events already read, and later messages wait for the next call.
            if (n < 0) {
                // The socket's buffer overflowed: events were lost.
                if (errno == ENOBUFS) events.push_back({PortEvent::Kind::Rescan, {}});
                break;
            }
            // From the kernel only (port 0), whole.
            if (from.nl_pid != 0 || (msg.msg_flags & MSG_TRUNC) != 0) continue;
            // The parser's views point into buffer_, which the next message overwrites; the event
            // holds its own copy of the path.
            if (auto e = parseUevent(std::string_view(buffer_, static_cast<size_t>(n)))) events.push_back(*e);
        }
        return events;
    }

    int descriptor() const override { return fd_; }

    void wake() override {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);  // a full pipe wakes all the same
    }

private:
    int fd_;
    int wakeRead_;
    int wakeWrite_;
    char buffer_[8192];
};

}  // namespace

// Until the object at the end takes them over, no one owns the descriptors, so each failure closes
// what is open by then.
std::unique_ptr<PortEvents> openPortEvents(std::string& why) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        why = std::string("no kernel device events: ") + std::strerror(errno);
        return nullptr;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // A bit mask of groups, not a group number: the value 1 selects the first group.
    address.nl_groups = kKernelGroup;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        why = std::string("no kernel device events: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    int wake[2];
    // Without O_NONBLOCK, take() would hang once it had emptied the pipe, and wake() would hang on
    // a full one.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = std::string("no kernel device events: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<UeventSocket>(fd, wake[0], wake[1]);
}

}  // namespace scanlink
