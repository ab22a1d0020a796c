/*
 * Turns the portable socket calls into POSIX ones, with file descriptors carried in a Handle.
 * listenOn() makes the listener, and accept() hands out its connections one at a time; receive()
 * and sendSome() then move bytes until the kernel would make them wait, and poll() tells when to
 * try again. Descriptors are created non-blocking and close-on-exec, so a slow peer does not hold
 * up the caller and started programs do not keep connections open. The only state held between
 * calls is the pipe inside a Waker.
 */
#include "ui/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace scanlink::ui::net {

namespace {

int fd(Handle h) { return static_cast<int>(h); }

// A family other than IPv4 or IPv6 leaves the text empty and the port 0, which is how
// peerAddress() and localAddress() report a failed lookup.
void address(const sockaddr_storage& a, std::string& text, int& port) {
    char buffer[INET6_ADDRSTRLEN] = {};
    text.clear();
    port = 0;
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        if (inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer)) text = buffer;
        port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer)) text = buffer;
        port = ntohs(v6.sin6_port);
    }
}

}  // namespace

bool start(std::string&) { return true; }

Handle listenOn(const std::string& host, int port, int& bound, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
        why = gai_strerror(e);
        return kNone;
    }
    why = "no address to listen on";
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Both flags are given at creation, as a later fcntl() would leave a moment in which
        // another thread's fork and exec could inherit the descriptor.
        const int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            why = std::strerror(errno);
            continue;
        }
        const int on = 1;
        // Lets a restarted server bind its port while connections of the previous run are still in
        // TIME_WAIT.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (a->ai_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (bind(s, a->ai_addr, a->ai_addrlen) != 0 || listen(s, 128) != 0) {
            why = std::strerror(errno);
            ::close(s);
            continue;
        }
        // With port 0 the kernel chooses the number, so it has to be read back from the socket.
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
        std::string text;
        address(local, text, bound);
        freeaddrinfo(found);
        return s;
    }
    freeaddrinfo(found);
    return kNone;
}

Handle accept(Handle listener) {
    while (true) {
        const int s = accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s >= 0) {
            const int on = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return s;
        }
        // A connection aborted before it was accepted is skipped, since another may be waiting
        // behind it.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return kNone;  // none waiting, or no descriptor left (EMFILE): tried again at the next wake
    }
}

long receive(Handle socket, char* buffer, size_t size) {
    while (true) {
        const ssize_t n = recv(fd(socket), buffer, size, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
    }
}

long sendSome(Handle socket, const char* data, size_t size) {
    while (true) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t n = send(fd(socket), data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
    }
}

void shutdownWrite(Handle socket) { ::shutdown(fd(socket), SHUT_WR); }

void close(Handle socket) {
    if (socket != kNone) ::close(fd(socket));
}

void peerAddress(Handle socket, std::string& text, int& port) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (getpeername(fd(socket), reinterpret_cast<sockaddr*>(&a), &length) != 0) a.ss_family = AF_UNSPEC;
    address(a, text, port);
}

void localAddress(Handle socket, std::string& text, int& port) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (getsockname(fd(socket), reinterpret_cast<sockaddr*>(&a), &length) != 0) a.ss_family = AF_UNSPEC;
    address(a, text, port);
}

int poll(std::vector<PollItem>& items, int timeoutMs) {
    std::vector<pollfd> fds(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        fds[i].fd = fd(items[i].socket);
        fds[i].events = static_cast<short>((items[i].wantRead ? POLLIN : 0) | (items[i].wantWrite ? POLLOUT : 0));
    }
    int ready;
    do {
        ready = ::poll(fds.data(), fds.size(), timeoutMs);
    } while (ready < 0 && errno == EINTR);
    for (size_t i = 0; i < items.size(); ++i) {
        const short r = ready > 0 ? fds[i].revents : 0;
        // Hang-ups and errors are reported even when not asked for, and count as readable so that
        // the next receive() finds the end or the error.
        items[i].readable = (r & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        items[i].writable = (r & (POLLOUT | POLLERR | POLLHUP)) != 0;
    }
    return ready;
}

Waker::Waker() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        readEnd_ = ends[0];
        writeEnd_ = ends[1];
    }
}

Waker::~Waker() {
    close(readEnd_);
    close(writeEnd_);
}

void Waker::wake() {
    const char byte = 1;
    // A full pipe wakes the poll already.
    [[maybe_unused]] const ssize_t n = write(fd(writeEnd_), &byte, 1);
}

void Waker::drain() {
    char buffer[256];
    // Many wakes merge into one: after 300 of them the reads return 256 and 44, then -1 on the
    // empty pipe, which ends the loop only because the read end is non-blocking.
    while (read(fd(readEnd_), buffer, sizeof buffer) > 0) {
    }
}

}  // namespace scanlink::ui::net
