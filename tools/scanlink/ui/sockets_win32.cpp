/*
 * Turns the portable socket calls into Winsock ones, converting between SOCKET and Handle at each
 * boundary. start() has to succeed before the other calls, a Waker's constructor included, because
 * Winsock refuses work until it is initialised. After that, listenOn() and accept() give
 * non-blocking sockets that child processes do not inherit, receive() and sendSome() move what
 * they can at once, and poll() waits for the rest. A Waker is built from the same parts: a
 * short-lived listener joins two loopback sockets, one to write to and one to poll.
 */
#include "ui/sockets.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace scanlink::ui::net {

namespace {

SOCKET sock(Handle h) { return static_cast<SOCKET>(h); }
Handle handle(SOCKET s) { return s == INVALID_SOCKET ? kNone : static_cast<Handle>(s); }

void nonBlocking(SOCKET s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

void notInherited(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

// The system allocates the message, so it is copied and then released with LocalFree(). Its
// closing full stop and line break are cut, so that "Access is denied." followed by a line break
// becomes "Access is denied"; a code without a message gives its number instead.
std::string errorText(int code) {
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = text ? text : "socket error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    return out;
}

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

// Has to be asked straight after the failed call, before another Winsock call on this thread can
// replace the error.
bool wouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

}  // namespace

bool start(std::string& why) {
    WSADATA data;
    // WSAStartup() returns its error directly; WSAGetLastError() cannot be used when startup has
    // failed.
    if (const int e = WSAStartup(MAKEWORD(2, 2), &data); e != 0) {
        why = errorText(e);
        return false;
    }
    return true;
}

Handle listenOn(const std::string& host, int port, int& bound, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
        why = errorText(e);
        return kNone;
    }
    // Remains only if the list is empty: each candidate that fails overwrites it, so the caller
    // reads the reason of the last one tried.
    why = "no address to listen on";
    for (addrinfo* a = found; a; a = a->ai_next) {
        const SOCKET s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            why = errorText(WSAGetLastError());
            continue;
        }
        // Another program may not take the port while this one listens.
        BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        if (a->ai_family == AF_INET6) {
            DWORD only = 1;
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
        }
        if (::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || ::listen(s, 128) != 0) {
            why = errorText(WSAGetLastError());
            closesocket(s);
            continue;
        }
        // accept() relies on this to return kNone at once when no connection waits.
        nonBlocking(s);
        sockaddr_storage local{};
        int length = sizeof local;
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
        std::string text;
        address(local, text, bound);
        freeaddrinfo(found);
        return handle(s);
    }
    freeaddrinfo(found);
    return kNone;
}

Handle accept(Handle listener) {
    const SOCKET s = ::accept(sock(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return kNone;
    // Winsock's accept() takes no flags, so inheritance and blocking are set on the new socket
    // afterwards.
    notInherited(s);
    nonBlocking(s);
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return handle(s);
}

long receive(Handle socket, char* buffer, size_t size) {
    // Winsock takes an int length. A size of 3 GiB would turn negative in the cast, so it is cut
    // to 1 GiB; the returned count tells the caller how much was really read.
    const int n = recv(sock(socket), buffer, static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
    if (n >= 0) return n;
    return wouldBlock() ? kWouldBlock : kFailed;
}

long sendSome(Handle socket, const char* data, size_t size) {
    const int n = send(sock(socket), data, static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
    if (n >= 0) return n;
    return wouldBlock() ? kWouldBlock : kFailed;
}

void shutdownWrite(Handle socket) { ::shutdown(sock(socket), SD_SEND); }

void close(Handle socket) {
    if (socket != kNone) closesocket(sock(socket));
}

void peerAddress(Handle socket, std::string& text, int& port) {
    sockaddr_storage a{};
    int length = sizeof a;
    if (getpeername(sock(socket), reinterpret_cast<sockaddr*>(&a), &length) != 0) a.ss_family = AF_UNSPEC;
    address(a, text, port);
}

void localAddress(Handle socket, std::string& text, int& port) {
    sockaddr_storage a{};
    int length = sizeof a;
    if (getsockname(sock(socket), reinterpret_cast<sockaddr*>(&a), &length) != 0) a.ss_family = AF_UNSPEC;
    address(a, text, port);
}

int poll(std::vector<PollItem>& items, int timeoutMs) {
    std::vector<WSAPOLLFD> fds(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        fds[i].fd = sock(items[i].socket);
        fds[i].events = static_cast<short>((items[i].wantRead ? POLLRDNORM : 0) | (items[i].wantWrite ? POLLWRNORM : 0));
    }
    // WSAPoll() fails on an empty list, so the wait is done by Sleep() and the comma expression
    // gives 0, as for a timeout. With a timeout of -1 and no items this does not return.
    const int ready = fds.empty() ? (Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)), 0)
                                  : WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
    for (size_t i = 0; i < items.size(); ++i) {
        // After a timeout or a failure the revents are not used, and both flags of each item are
        // cleared.
        const short r = ready > 0 ? fds[i].revents : 0;
        items[i].readable = (r & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
        items[i].writable = (r & (POLLWRNORM | POLLERR | POLLHUP)) != 0;
    }
    return ready == SOCKET_ERROR ? -1 : ready;
}

// A pair of connected loopback sockets: Windows has no pipe that WSAPoll
// waits on.
Waker::Waker() {
    int port = 0;
    std::string why;
    const Handle listener = listenOn("127.0.0.1", 0, port, why);
    if (listener == kNone) return;
    const SOCKET out = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // The connection completes against the listener's backlog, so this one thread can connect
    // first and accept afterwards. The socket is still blocking here, as a non-blocking connect()
    // would return before it was done and count as failed.
    if (out != INVALID_SOCKET && ::connect(out, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        // listenOn() made the listener non-blocking; it is switched back so that accept() waits
        // for the connection instead of finding none.
        u_long blocking = 0;
        ioctlsocket(sock(listener), FIONBIO, &blocking);
        const SOCKET in = ::accept(sock(listener), nullptr, nullptr);
        if (in != INVALID_SOCKET) {
            notInherited(in);
            nonBlocking(in);
            nonBlocking(out);
            // Both ends are stored together or not at all, so valid() needs to look at the read
            // end only.
            readEnd_ = handle(in);
            writeEnd_ = handle(out);
        }
    }
    // An unset write end means that the Waker did not take over this socket, so it is closed here;
    // otherwise the destructor closes it.
    if (writeEnd_ == kNone && out != INVALID_SOCKET) closesocket(out);
    close(listener);
}

Waker::~Waker() {
    close(readEnd_);
    close(writeEnd_);
}

void Waker::wake() {
    const char byte = 1;
    // If the send buffer is full the byte is dropped without harm, since unread bytes already keep
    // the other end readable.
    send(sock(writeEnd_), &byte, 1, 0);
}

void Waker::drain() {
    char buffer[256];
    // Reads until nothing is left, so that several wakes cost one pass of the poll; the
    // non-blocking read end makes the last recv() fail instead of waiting.
    while (recv(sock(readEnd_), buffer, sizeof buffer, 0) > 0) {
    }
}

}  // namespace scanlink::ui::net
