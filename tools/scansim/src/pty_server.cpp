/*
 * Plays the device's end of a serial line on the master of a pseudo-terminal. serve() polls the
 * master and a stop pipe, feeds arriving bytes to the device, and passes each finished exchange to
 * send(), which applies the line delay and the fault before writeAll(). requestStop() sets a flag
 * and writes one byte that is never read back, so polls in serve() and pause() keep waking at once
 * and a stopped server cannot serve again. A hang-up fault closes the master and ends the loop
 * too.
 */
#include "scansim/pty_server.hpp"

#include "scansim/line_rate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace scansim {

namespace {

// A request cut short is forgotten after the line has been quiet this long.
constexpr int kPartialFrameMs = 300;
// How often a line without a host is looked at again.
constexpr int kNoHostPollMs = 5;
// A device that hangs up instead of replying does so a while after the
// request, when the host is waiting for the reply (well inside any reply
// time-out): a busy host never sees the line go while it is still sending.
constexpr int kHangUpAfterMs = 200;

std::runtime_error sysError(const char* what) {
    return std::runtime_error(std::string(what) + ": " + std::generic_category().message(errno));
}

}  // namespace

PtyServer::PtyServer(Options options) : options_(std::move(options)) {
    const scan::models::Model* model = scan::models::findModel(options_.model);
    if (model == nullptr) throw std::runtime_error("unknown model '" + options_.model + "' (K410 or Q580)");
    const std::string code = options_.linkCode.empty() ? std::string(model->linkCode) : options_.linkCode;
    if (code.size() != 8) throw std::runtime_error("a link code is 8 characters");
    store_ = std::make_unique<FileStore>(options_.store);
    device_ = std::make_unique<Device>(*model, code, *store_);

    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) throw sysError("posix_openpt");
    // A host can open the terminal only after both calls succeed. The destructor does not run when
    // the constructor throws, so failures from here on close the master by hand.
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        ::close(master_);
        throw sysError("grantpt/unlockpt");
    }
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        ::close(master_);
        throw sysError("ptsname");
    }
    path_ = name;
    // A raw line: no byte is translated, echoed or taken as a control character.
    termios tio{};
    if (::tcgetattr(master_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(master_, TCSANOW, &tio);
    }
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        ::close(master_);
        throw sysError("pipe");
    }
}

PtyServer::~PtyServer() {
    // The serving thread polls these descriptors, so it is joined before they are closed.
    stop();
    if (master_ >= 0) ::close(master_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

void PtyServer::start() {
    thread_ = std::thread([this] { serve(); });
}

void PtyServer::requestStop() {
    // Only the first call writes, so the pipe never fills and the write cannot block.
    if (!stopping_.exchange(true)) {
        const char b = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopPipe_[1], &b, 1);
    }
}

void PtyServer::stop() {
    requestStop();
    // A callback may call stop() on the serving thread, which cannot join itself; a later stop()
    // from another thread does.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PtyServer::pause(int64_t micros) {
    using namespace std::chrono;
    const auto end = steady_clock::now() + microseconds(micros);
    while (!stopping_) {
        const auto left = duration_cast<microseconds>(end - steady_clock::now()).count();
        if (left <= 0) return;
        pollfd p{stopPipe_[0], POLLIN, 0};
        ::poll(&p, 1, static_cast<int>((left + 999) / 1000));
    }
}

void PtyServer::noteLineRate() {
    const uint32_t baud = terminalLineRate(master_);
    // exchange() gives the previous rate, so the callback runs on a change alone; a first rate of
    // 9600 differs from the initial 0 and counts.
    if (lineRate_.exchange(baud) != baud && options_.onLineRate) options_.onLineRate(baud);
}

void PtyServer::writeAll(const uint8_t* bytes, size_t count) {
    while (count > 0 && !stopping_) {
        const ssize_t n = ::write(master_, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pause(1000);
        } else {
            return;  // the host went away; the reply is lost as on a real line
        }
    }
}

void PtyServer::send(const Exchange& ex) {
    std::array<uint8_t, 263> reply = ex.reply;
    size_t length = ex.replyLength;
    if (options_.lineBaud > 0) {
        // Request and reply on the line, ten bits a byte.
        const int64_t bits = int64_t{10} * (ex.requestLength + ex.replyLength);
        // A 10-byte request and an 86-byte reply make 960 bits, which at 9600 baud is a pause of
        // 100,000 microseconds.
        pause(bits * 1'000'000 / options_.lineBaud);
    }
    if (ex.fault) {
        const FaultRule& f = *ex.fault;
        switch (f.kind) {
            case FaultKind::Drop:
                return;
            case FaultKind::Delay:
                pause(int64_t{f.value} * 1000);
                break;
            case FaultKind::Corrupt:
                // An offset past the end hits the last byte: 300 in a 10-byte reply flips byte 9.
                if (length > 0) reply[f.value < length ? f.value : length - 1] ^= 0xFF;
                break;
            case FaultKind::Cut:
                if (f.value < length) length = f.value;
                break;
            case FaultKind::Stray:
                writeAll(f.bytes.data(), f.bytes.size());
                break;
            case FaultKind::HangUp:
                pause(int64_t{kHangUpAfterMs} * 1000);
                hungUp_ = true;
                ::close(master_);
                // With -1 here the destructor does not close the number again, which another open
                // may have been given by then.
                master_ = -1;
                return;
            case FaultKind::Error:
                break;  // the device already answered with the error reply
        }
    }
    writeAll(reply.data(), length);
}

void PtyServer::serve() {
    std::vector<uint8_t> buffer(4096);
    // Exchanges are collected under the lock and sent after its release, so inspect() need not
    // wait out the delays and onExchange may call it without deadlock.
    std::vector<Exchange> pending;
    pending.reserve(16);
    while (!stopping_ && !hungUp_) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        bool midFrame = false;
        {
            std::lock_guard lock(mutex_);
            midFrame = device_->midFrame();
        }
        const int ready = ::poll(fds, 2, midFrame ? kPartialFrameMs : -1);
        if (ready < 0 && errno != EINTR) break;
        if (stopping_ || (fds[1].revents & POLLIN) != 0) break;
        if (ready == 0) {
            std::lock_guard lock(mutex_);
            device_->dropPartialFrame();
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t n = ::read(master_, buffer.data(), buffer.size());
            if (n > 0) {
                // Comes before feed(), so a new rate is reported ahead of the exchanges these
                // bytes complete.
                noteLineRate();
                {
                    std::lock_guard lock(mutex_);
                    device_->feed(std::span(buffer.data(), static_cast<size_t>(n)),
                                  [&](const Exchange& ex) { pending.push_back(ex); });
                }
                for (const Exchange& ex : pending) {
                    send(ex);
                    if (options_.onExchange) options_.onExchange(ex);
                    if (hungUp_) break;
                }
                pending.clear();
                continue;
            }
        }
        // With no host, poll() returns at once with POLLHUP, so without the pause the loop would
        // spin. POLLIN still set here means the read gave nothing. Dropping the partial request
        // keeps the next host's bytes from being joined to it.
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 || (fds[0].revents & POLLIN) != 0) {
            // No host has the line open: wait for one.
            {
                std::lock_guard lock(mutex_);
                device_->dropPartialFrame();
            }
            pause(int64_t{kNoHostPollMs} * 1000);
        }
    }
}

}  // namespace scansim
