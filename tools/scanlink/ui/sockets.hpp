// The sockets under scanlink ui's transport: listening, accepting, reading
// and writing without blocking, and waiting on many at once (poll on POSIX,
// WSAPoll on Windows). One POSIX and one Win32 file implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scanlink::ui::net {

// A socket; kNone when there is none.
using Handle = std::intptr_t;
inline constexpr Handle kNone = -1;

// Starts the system's sockets where they need it (Winsock); false with the
// reason in `why` when they cannot be had.
bool start(std::string& why);

// A socket listening on `address` (an address literal, or a name such as
// localhost) and `port` (0: a free one, which `bound` is set to), not
// blocking; kNone with the reason in `why`.
Handle listenOn(const std::string& address, int port, int& bound, std::string& why);

// A connection waiting on `listener`, not blocking; kNone when none waits.
Handle accept(Handle listener);

// What receive() and sendSome() give besides a byte count.
inline constexpr long kWouldBlock = -1;
inline constexpr long kFailed = -2;
// Bytes read (0: the peer has closed its side), kWouldBlock or kFailed.
long receive(Handle socket, char* buffer, size_t size);
// Bytes written, kWouldBlock or kFailed.
long sendSome(Handle socket, const char* data, size_t size);
// Ends this side's sending (the peer reads the end after what was sent).
void shutdownWrite(Handle socket);
void close(Handle socket);

// The address and port of either end of a connection.
void peerAddress(Handle socket, std::string& address, int& port);
void localAddress(Handle socket, std::string& address, int& port);

struct PollItem {
    Handle socket = kNone;
    bool wantRead = false;
    bool wantWrite = false;
    // Set by poll():
    bool readable = false;  // data, the peer's end, or an error: a receive() tells which
    bool writable = false;
};
// Waits until one of `items` is ready or `timeoutMs` has passed (-1: no
// end); the number of items ready, -1 when the wait failed.
int poll(std::vector<PollItem>& items, int timeoutMs);

// Wakes a poll() from another thread: its socket is in the poll, wake()
// makes it readable, drain() reads what woke it.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    bool valid() const { return readEnd_ != kNone; }
    Handle socket() const { return readEnd_; }
    void wake();
    void drain();

private:
    Handle readEnd_ = kNone;
    Handle writeEnd_ = kNone;
};

}  // namespace scanlink::ui::net
