/*
 * One front-end thread polls the sockets, cuts the bytes into whole requests and sends the
 * answers, while worker threads run httplib on buffers in memory and never touch a socket. A
 * request goes from Head, through Body if it has one, to Working; its answer is then written and
 * the connection turns Idle, drains and closes, or stays open as an event stream. Jobs and
 * finished answers cross between the threads under `mutex_`, and the waker ends the poll when
 * there is something to fetch. The connections have no lock: while the threads run, the front end
 * alone uses them.
 */
#include "ui/transport.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "ui/replies.hpp"

namespace scanlink::ui {

namespace {

using namespace std::chrono_literals;

// Also the output capacity a connection may keep once everything is sent; flush() gives back
// larger buffers.
constexpr size_t kReadSize = 64 * 1024;
// What one connection may take of a turn of the front end before the others.
constexpr size_t kReadPerTurn = 256 * 1024;
// A chunk's size line (with any extensions).
constexpr size_t kChunkLine = 1024;
// What a refused request may still send, read and dropped, before the close.
constexpr size_t kDrainBytes = 16 * 1024 * 1024;

// The unsigned char parameter matters: tolower is undefined for the negative values a plain char
// may hold.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

const char* statusText(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        default: return "Error";
    }
}

// Builds the digits from the lowest up, each put in front: 300 gives c, then 2, then 1, so "12c".
// The loop runs at least once, so zero gives "0" and not an empty string.
std::string hex(size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kHex[n & 15]);
        n >>= 4;
    } while (n);
    return out;
}

// The text must not be empty: a chunk of size 0 would be "0\r\n\r\n", which ends the whole stream.
// feedStreams() tests for that before it calls.
std::string chunk(const std::string& text) { return hex(text.size()) + "\r\n" + text + "\r\n"; }

// Whole seconds are shown as such, anything else in milliseconds: 15000 gives "15 s", 1500 gives
// "1500 ms".
std::string seconds(std::chrono::milliseconds t) {
    const auto ms = t.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The request a worker runs: its bytes as the front end has read them,
// read back by httplib; the answer is kept in memory for the front end.
class BufferedStream : public httplib::Stream {
public:
    // Keeps references and copies nothing, so the request, the answer and both addresses must
    // outlive the stream. In answer() they belong to the job and to `done`, which do.
    BufferedStream(const std::string& in, std::string& out, const std::string& peer, int peerPort,
                   const std::string& local, int localPort)
        : in_(in), out_(out), peer_(peer), local_(local), peerPort_(peerPort), localPort_(localPort) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    // Never blocks, as the request is whole before a worker sees it. Once all bytes are taken it
    // returns 0, the end of the input.
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, in_.size() - at_);
        std::memcpy(ptr, in_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        out_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = peer_;
        port = peerPort_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = local_;
        port = localPort_;
    }
    // No socket of its own: httplib never waits on one.
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    const std::string& in_;
    std::string& out_;
    const std::string &peer_, &local_;
    int peerPort_, localPort_;
    size_t at_ = 0;
};

// The answer a worker is making: holdEvents() marks it as a stream.
struct Answering {
    bool events = false;
};
// One per worker thread, set only while that worker is inside process_request, so that a handler's
// content provider can reach the answer it belongs to without being passed it.
thread_local Answering* answering = nullptr;

}  // namespace

// Owned by `connections_` and used through plain references during a turn. kill() only marks it
// and closes its socket; sweep() frees it when no such reference is in use any more.
struct Transport::Connection {
    enum class State { Head, Idle, Body, Working, Writing, Stream, Draining };
    // Jobs and answers carry this number instead of a pointer, and finished() looks the connection
    // up again.
    uint64_t id = 0;
    net::Handle socket = net::kNone;
    State state = State::Head;
    std::string peer, local;
    int peerPort = 0, localPort = 0;
    std::string in;      // read, not yet taken by the parser
    std::string head;    // the request's line and headers, as forwarded
    std::string body;
    // The bytes from `sent` on are still to go. flush() resets both fields together once all is
    // sent, so new output can be appended at any time without disturbing what waits.
    std::string out;     // to send
    size_t sent = 0;     // of `out`
    Clock::time_point since;     // the current phase's start (the oldest goes first when room is needed)
    Clock::time_point deadline;  // of the phase
    Clock::time_point lastSent;  // a stream's last event
    bool dead = false;           // closed: taken out of the list at the end of the turn
    bool peerClosed = false;
    bool closeAfter = false;     // after this answer
    bool keepAlive = false;      // of the answer being sent
    size_t requests = 0;
    size_t drained = 0;
    // The body's framing.
    bool chunked = false;
    size_t length = 0;           // Content-Length
    size_t chunkLeft = 0;        // of the chunk being read
    enum class Chunk { Size, Data, DataEnd, Trailer } chunkStep = Chunk::Size;
    size_t trailerBytes = 0;
    EventHub::Cursor cursor;

    bool pending() const { return sent < out.size(); }
};

Transport::Transport(EventHub& hub, TransportLimits limits) : hub_(hub), limits_(limits) {
    // What httplib says of the connection in each answer's headers.
    set_keep_alive_max_count(limits_.requestsPerConnection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTime).count());
}

Transport::~Transport() { stop(); }

// Returns the bound port, or 0 with the reason in `why`. May be called for several addresses, but
// before start(), since the front end reads the listeners without a lock.
int Transport::listen(const std::string& address, int port, std::string& why) {
    if (!net::start(why)) return 0;
    int bound = 0;
    const net::Handle listener = net::listenOn(address, port, bound, why);
    if (listener == net::kNone) return 0;
    listeners_.push_back(listener);
    // httplib writes a stream's chunks while its own socket is valid: this
    // server's is its first listener.
    if (svr_sock_ == INVALID_SOCKET) svr_sock_ = static_cast<socket_t>(listener);
    return bound;
}

void Transport::start() {
    // The hub's callback may do no more than wake the front end, which then fetches the events
    // itself in feedStreams(); the streams are not to be touched from another thread.
    hub_.onChange([this] { waker_.wake(); });
    for (size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { work(); });
    frontEnd_ = std::thread([this] { frontEnd(); });
}

void Transport::stop() {
    // A second call does nothing, so the destructor may follow an explicit stop().
    if (stopping_.exchange(true)) return;
    hub_.onChange({});
    waker_.wake();
    jobReady_.notify_all();
    // Both kinds of thread are joined before any socket is closed or the connections are cleared,
    // because neither the list nor the handles are guarded by a lock.
    if (frontEnd_.joinable()) frontEnd_.join();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    for (auto& [id, c] : connections_) net::close(c->socket);
    connections_.clear();
    for (net::Handle l : listeners_) net::close(l);
    listeners_.clear();
    svr_sock_ = INVALID_SOCKET;
}

void Transport::holdEvents(httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink&) {
        // The head has gone into the answer: the front end writes the rest.
        if (answering) answering->events = true;
        // Ends httplib's part with no chunk written, so the answer holds the head alone and the
        // chunks that follow are the front end's.
        return false;
    });
}

// ---- the workers ---------------------------------------------------------------

void Transport::work() {
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            jobReady_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Stopping goes before queued work: jobs still waiting are dropped.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs without the lock, so that a slow handler holds up neither the other workers nor the
        // front end.
        Done done = answer(job);
        {
            std::lock_guard lock(mutex_);
            done_.push_back(std::move(done));
        }
        // Without this the finished answer could lie until the poll times out, up to a minute
        // later.
        waker_.wake();
    }
}

Transport::Done Transport::answer(Job& job) {
    Done done{job.id, {}, false, false};
    BufferedStream stream(job.request, done.answer, job.peer, job.peerPort, job.local, job.localPort);
    Answering state;
    answering = &state;
    bool closed = false;
    bool ok = false;
    // An exception that left the thread's function would end the whole process.
    try {
        ok = process_request(stream, job.closeAfter, closed, nullptr);
    } catch (...) {
        // The answer is cut: the connection closes.
        ok = false;
    }
    answering = nullptr;
    done.events = state.events;
    // The connection is kept only if httplib succeeded, did not ask to close, and the job was not
    // marked as the connection's last.
    done.keepAlive = ok && !closed && !job.closeAfter;
    return done;
}

// ---- the front end -------------------------------------------------------------

void Transport::frontEnd() {
    // The order of `items` is fixed: the waker, then the listeners, then one item for each entry
    // of `ids`. With two listeners `first` is 3, and items[3] belongs to ids[0].
    std::vector<net::PollItem> items;
    std::vector<uint64_t> ids;  // of the connections in `items`, after the waker and the listeners
    while (!stopping_) {
        items.clear();
        ids.clear();
        items.push_back({waker_.socket(), true, false});
        // During a pause the listeners stay in `items` without wanting to read, which keeps the
        // positions right.
        const bool accepting = Clock::now() >= acceptPausedUntil_;
        for (net::Handle l : listeners_) items.push_back({l, accepting, false});
        const size_t first = items.size();
        for (auto& [id, c] : connections_) {
            if (c->dead) continue;
            net::PollItem item{c->socket, false, false};
            switch (c->state) {
                case Connection::State::Head:
                case Connection::State::Idle:
                case Connection::State::Body: item.wantRead = true; break;
                // Not polled: what the client sends meanwhile waits in the system's buffers until
                // the answer is out, which bounds what one connection can hold here.
                case Connection::State::Working: continue;
                case Connection::State::Writing: item.wantWrite = true; break;
                case Connection::State::Stream:
                case Connection::State::Draining:
                    // Reading is how the end of the other side is noticed; nothing that arrives in
                    // these two states is kept.
                    item.wantRead = true;
                    item.wantWrite = c->pending();
                    break;
            }
            items.push_back(item);
            ids.push_back(id);
        }
        // A failing poll returns at once, and without the sleep the loop would spin.
        if (net::poll(items, waitMs()) < 0) std::this_thread::sleep_for(10ms);
        if (stopping_) break;
        if (items[0].readable) waker_.drain();

        std::vector<Done> done;
        {
            std::lock_guard lock(mutex_);
            // Swapped out under the lock and handled outside it, so that workers need not wait for
            // socket writes.
            done.swap(done_);
        }
        for (Done& d : done) finished(std::move(d));

        for (size_t i = 1; i < first; ++i)
            if (items[i].readable) acceptAll(items[i].socket);

        for (size_t i = first; i < items.size(); ++i) {
            // The entry is still there, as only sweep() erases. It may have died earlier in this
            // turn, when a stream gave up its place or acceptAll() made room, hence the tests for
            // `dead`.
            Connection& c = *connections_.at(ids[i - first]);
            if (!c.dead && items[i].writable && c.pending()) flush(c);
            if (!c.dead && items[i].readable) readFrom(c);
        }
        feedStreams();
        checkTimes();
        sweep();
    }
    // The pages' streams end as streams do, where their sockets take it at
    // once (the hub closes before the transport stops).
    feedStreams();
}

// How long the poll may sleep: until the nearest deadline, at most a minute. Connections being
// worked on have none, as the worker's wake ends the wait.
int Transport::waitMs() const {
    auto until = Clock::now() + 60s;
    if (acceptPausedUntil_ > Clock::now()) until = std::min(until, acceptPausedUntil_);
    for (const auto& [id, c] : connections_) {
        if (c->dead || c->state == Connection::State::Working) continue;
        if (c->state == Connection::State::Stream) {
            until = std::min(until, c->lastSent + limits_.streamQuiet);
            // With nothing to send, a stream's write deadline is stale and must not count.
            if (!c->pending()) continue;
        }
        until = std::min(until, c->deadline);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // The cast drops fractions, so one is added: with 2.7 ms left it waits 3 ms and finds the
    // deadline passed, where 2 ms would wake it too early.
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
}

void Transport::acceptAll(net::Handle listener) {
    for (int i = 0; i < 64; ++i) {
        // Dead connections stay in the map until sweep() but no longer take a place: with a limit
        // of 100, 100 entries of which 2 are dead leave room for two more.
        const bool full = connections_.size() - deadCount_ >= limits_.connections;
        Connection* room = full ? oldestWaiting() : nullptr;
        if (full && !room) {
            // Every connection has a request in hand: the new one waits in
            // the system's queue.
            acceptPausedUntil_ = Clock::now() + 50ms;
            return;
        }
        const net::Handle s = net::accept(listener);
        if (s == net::kNone) return;
        // Closed only now that a new socket is really there; if accept had found none, a waiting
        // client would have been dropped for nothing.
        if (room) kill(*room);
        auto c = std::make_unique<Connection>();
        c->id = nextId_++;
        c->socket = s;
        c->since = Clock::now();
        c->deadline = c->since + limits_.headerTime;
        net::peerAddress(s, c->peer, c->peerPort);
        net::localAddress(s, c->local, c->localPort);
        connections_.emplace(c->id, std::move(c));
    }
}

// The connection that has waited longest for its request to come (headers
// or body still arriving, or idle between requests, or refused); none when
// every connection is being answered or is a stream.
Transport::Connection* Transport::oldestWaiting() {
    Connection* oldest = nullptr;
    for (auto& [id, c] : connections_) {
        if (c->dead) continue;
        const bool waiting = c->state == Connection::State::Head || c->state == Connection::State::Idle ||
                             c->state == Connection::State::Body || c->state == Connection::State::Draining;
        if (waiting && (!oldest || c->since < oldest->since)) oldest = c.get();
    }
    return oldest;
}

// Takes at most about kReadPerTurn bytes, four full buffers, so that one fast sender cannot starve
// the others; the rest is read next turn. The connection may be dead on return.
void Transport::readFrom(Connection& c) {
    char buffer[kReadSize];
    size_t taken = 0;
    while (taken < kReadPerTurn) {
        const long n = net::receive(c.socket, buffer, sizeof buffer);
        if (n == net::kWouldBlock) break;
        // Zero is the other side's end and a negative value an error; both count as closed. What
        // was read before is still used.
        if (n <= 0) {
            c.peerClosed = true;
            break;
        }
        taken += static_cast<size_t>(n);
        if (c.state == Connection::State::Draining) {
            c.drained += static_cast<size_t>(n);
            if (c.drained > kDrainBytes) return kill(c);
            continue;
        }
        if (c.state == Connection::State::Stream) continue;  // a page sends nothing on its stream
        // The first byte of a next request ends the idle time and starts the time allowed for its
        // headers.
        if (c.state == Connection::State::Idle) {
            c.state = Connection::State::Head;
            c.since = Clock::now();
            c.deadline = c.since + limits_.headerTime;
        }
        c.in.append(buffer, static_cast<size_t>(n));
        // Once a request is handed over or refused, reading stops. Bytes behind it stay in `in`
        // and are parsed when its answer has been sent.
        if (parse(c) != Step::More || c.dead) break;
    }
    if (c.dead) return;
    if (c.state == Connection::State::Draining || c.state == Connection::State::Stream) {
        if (c.peerClosed) kill(c);
        return;
    }
    // A connection already in Working is spared: a client may close its sending side and still
    // read, so it gets its answer, and finished() closes after it.
    if (c.peerClosed && (c.state == Connection::State::Head || c.state == Connection::State::Idle ||
                         c.state == Connection::State::Body))
        kill(c);  // it ended before its request was whole
}

// Called for new bytes and, from afterFlush(), for those left from before. One call can go through
// head and body to the dispatch; More means the bytes stay until others come. A request without a
// body leaves parseHead() in Working and skips the second step.
Transport::Step Transport::parse(Connection& c) {
    if (c.state == Connection::State::Head) {
        const Step step = parseHead(c);
        if (step != Step::Complete) return step;
    }
    if (c.state == Connection::State::Body) {
        const Step step = parseBody(c);
        if (step != Step::Complete) return step;
    }
    dispatch(c);
    return Step::Complete;
}

Transport::Step Transport::parseHead(Connection& c) {
    const size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (c.in.size() > limits_.headerBytes) {
            // With no line end at all, the request line itself is too long, which is the address
            // (414); otherwise it is the headers (431).
            const bool lineEnded = c.in.find("\r\n") != std::string::npos;
            refuse(c, lineEnded ? 431 : 414,
                   lineEnded ? "the request's headers are larger than " + std::to_string(limits_.headerBytes) + " bytes"
                             : "the request's address is longer than " + std::to_string(limits_.headerBytes) + " bytes");
            return Step::Refused;
        }
        return Step::More;
    }
    // Tested again because a whole head above the limit can arrive in a single read.
    if (end + 4 > limits_.headerBytes) {
        refuse(c, 431, "the request's headers are larger than " + std::to_string(limits_.headerBytes) + " bytes");
        return Step::Refused;
    }
    // For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" `end` is 23: the head keeps 25 bytes, with the last
    // line's CRLF, and 27 are taken from the input, the blank line included.
    const std::string head = c.in.substr(0, end + 2);  // each line with its CRLF
    c.in.erase(0, end + 4);
    // The lines go on as they came but for the body's framing, which the
    // front end takes off (httplib gets the body by its length).
    std::string forwarded;
    std::string method;
    bool chunked = false, hasLength = false, continueAsked = false, malformed = false;
    std::string lengthText, encoding;
    size_t at = 0;
    for (bool first = true; at < head.size(); first = false) {
        const size_t eol = head.find("\r\n", at);
        const std::string line = head.substr(at, eol - at);
        at = eol + 2;
        if (first) {
            method = line.substr(0, line.find(' '));
            forwarded += line + "\r\n";
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            malformed = true;
            forwarded += line + "\r\n";
            continue;
        }
        const std::string name = lower(trim(std::string_view(line).substr(0, colon)));
        const std::string value = trim(std::string_view(line).substr(colon + 1));
        if (name == "content-length") {
            // The same length twice is accepted. Two different ones would leave it open where the
            // body ends and the next request begins.
            if (hasLength && value != lengthText) {
                refuse(c, 400, "a request with two different Content-Length headers");
                return Step::Refused;
            }
            hasLength = true;
            lengthText = value;
        } else if (name == "transfer-encoding") {
            // Repeated headers are joined as one list, so "gzip" and then "chunked" becomes
            // "gzip,chunked" and is refused below.
            if (!encoding.empty()) encoding += ',';
            encoding += lower(value);
            chunked = true;
        } else if (name == "expect") {
            // The line is not forwarded, since the front end sends the 100 Continue itself.
            continueAsked = lower(value) == "100-continue";
        } else {
            forwarded += line + "\r\n";
        }
    }
    c.head = std::move(forwarded);
    c.closeAfter = malformed;  // httplib refuses it; what follows cannot be told from a body
    c.body.clear();
    c.chunked = false;
    c.length = 0;
    if (!malformed) {
        if (chunked && hasLength) {
            refuse(c, 400, "a request with both Content-Length and Transfer-Encoding");
            return Step::Refused;
        }
        if (chunked && encoding != "chunked") {
            refuse(c, 501, "a Transfer-Encoding other than chunked: " + encoding);
            return Step::Refused;
        }
        if (hasLength) {
            // At most 18 digits always fit in 64 bits, so stoull below cannot throw for overflow.
            if (lengthText.empty() || lengthText.size() > 18 ||
                !std::all_of(lengthText.begin(), lengthText.end(), [](unsigned char ch) { return std::isdigit(ch); })) {
                refuse(c, 400, "a Content-Length that is no number");
                return Step::Refused;
            }
            c.length = std::stoull(lengthText);
        }
        c.chunked = chunked;
        // Refused on the announced length, before any of the body is stored.
        if (c.length > limits_.bodyBytes) {
            refuse(c, 413, "the request's body is larger than " + std::to_string(limits_.bodyBytes) +
                               " bytes, the most this server takes");
            return Step::Refused;
        }
    }
    // Neither framing, and a method that sends a body: httplib reads an
    // empty one.
    const bool hasBody = c.chunked || c.length > 0 || method == "POST" || method == "PUT" || method == "PATCH";
    // A POST with neither framing passes through Body too; its length is 0, so parseBody()
    // completes at once.
    c.state = hasBody ? Connection::State::Body : Connection::State::Working;
    if (hasBody) {
        c.since = Clock::now();
        c.deadline = c.since + limits_.bodyTime;
        c.chunkStep = Connection::Chunk::Size;
        c.chunkLeft = 0;
        c.trailerBytes = 0;
        if (continueAsked && (c.chunked || c.length > 0)) c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        if (!c.out.empty()) flush(c);
        // The flush may have found the socket broken; Refused keeps parse() from dispatching a
        // dead connection.
        if (c.dead) return Step::Refused;
    }
    return Step::Complete;
}

Transport::Step Transport::parseBody(Connection& c) {
    if (!c.chunked) {
        // Never more than the body still lacks, so the bytes of a following request stay in the
        // input.
        const size_t n = std::min(c.in.size(), c.length - c.body.size());
        c.body.append(c.in, 0, n);
        c.in.erase(0, n);
        return c.body.size() == c.length ? Step::Complete : Step::More;
    }
    auto bad = [&] {
        refuse(c, 400, "a chunked body that cannot be read");
        return Step::Refused;
    };
    // The step is kept in the connection, so a chunk may be split across reads anywhere.
    // "4\r\nWiki\r\n0\r\n\r\n" goes Size (4), Data, DataEnd, Size (0), Trailer, where the empty
    // line completes it.
    while (true) {
        switch (c.chunkStep) {
            case Connection::Chunk::Size: {
                const size_t eol = c.in.find("\r\n");
                if (eol == std::string::npos) return c.in.size() > kChunkLine ? bad() : Step::More;
                // An extension is cut off: "1a;x=1" gives "1a", a chunk of 26 bytes. A ';' beyond
                // the line's end does not count, thanks to the min.
                std::string size = c.in.substr(0, std::min(eol, c.in.find(';')));
                size = trim(size);
                c.in.erase(0, eol + 2);
                if (size.empty() || size.size() > 15 ||
                    !std::all_of(size.begin(), size.end(), [](unsigned char ch) { return std::isxdigit(ch); }))
                    return bad();
                c.chunkLeft = std::stoull(size, nullptr, 16);
                // Written as a subtraction so that a huge size cannot overflow a sum. The body
                // never exceeds the limit, so the difference is not negative: with 1000 allowed
                // and 900 held, a chunk of 200 is refused.
                if (c.chunkLeft > limits_.bodyBytes - c.body.size()) {
                    refuse(c, 413, "the request's body is larger than " + std::to_string(limits_.bodyBytes) +
                                       " bytes, the most this server takes");
                    return Step::Refused;
                }
                c.chunkStep = c.chunkLeft == 0 ? Connection::Chunk::Trailer : Connection::Chunk::Data;
                break;
            }
            case Connection::Chunk::Data: {
                const size_t n = std::min(c.in.size(), c.chunkLeft);
                c.body.append(c.in, 0, n);
                c.in.erase(0, n);
                c.chunkLeft -= n;
                if (c.chunkLeft > 0) return Step::More;
                c.chunkStep = Connection::Chunk::DataEnd;
                break;
            }
            case Connection::Chunk::DataEnd:
                if (c.in.size() < 2) return Step::More;
                if (c.in.compare(0, 2, "\r\n") != 0) return bad();
                c.in.erase(0, 2);
                c.chunkStep = Connection::Chunk::Size;
                break;
            case Connection::Chunk::Trailer: {
                const size_t eol = c.in.find("\r\n");
                if (eol == std::string::npos) {
                    if (c.trailerBytes + c.in.size() > limits_.headerBytes) return bad();
                    return Step::More;
                }
                // Counted over all trailer lines, so that many short ones cannot go on past the
                // limit either.
                c.trailerBytes += eol + 2;
                if (c.trailerBytes > limits_.headerBytes) return bad();
                c.in.erase(0, eol + 2);
                if (eol == 0) return Step::Complete;  // trailers are dropped
                break;
            }
        }
    }
}

// Hands the request to the workers. From here until finished() the connection is neither read nor
// timed.
void Transport::dispatch(Connection& c) {
    c.state = Connection::State::Working;
    ++c.requests;
    Job job;
    job.id = c.id;
    job.request = c.head;
    // A chunked body has been joined by now, so httplib is given its plain length; a chunked body
    // that was empty gets a length of 0.
    if (!c.body.empty() || c.chunked || c.length > 0) job.request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    job.request += "\r\n";
    job.request += c.body;
    c.body.clear();
    c.body.shrink_to_fit();
    c.head.clear();
    job.peer = c.peer;
    job.peerPort = c.peerPort;
    job.local = c.local;
    job.localPort = c.localPort;
    // The worker has to know this beforehand, because httplib writes it into the answer's headers.
    job.closeAfter = c.closeAfter || c.peerClosed || c.requests >= limits_.requestsPerConnection || stopping_;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    jobReady_.notify_one();
}

// The front end's own answer: a sentence, and the connection closes once
// what the client still sends has been read and dropped.
void Transport::refuse(Connection& c, int status, const std::string& why) {
    const std::string body = errorBody(why).dump();
    c.out += "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
             "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
             "Connection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    // What is left of the input is thrown away: after a refusal nobody can say where a next
    // request would start.
    c.in.clear();
    c.in.shrink_to_fit();
    c.body.clear();
    c.body.shrink_to_fit();
    c.keepAlive = false;
    // Set before the flush, as afterFlush() goes by the state. The flush can already reach
    // Draining or kill the connection, so callers must look at it afresh.
    c.state = Connection::State::Writing;
    c.since = Clock::now();
    c.deadline = c.since + limits_.writeTime;
    flush(c);
}

void Transport::finished(Done done) {
    const auto found = connections_.find(done.id);
    if (found == connections_.end() || found->second->dead) return;
    Connection& c = *found->second;
    // Appended, not assigned: part of a 100 Continue may still be waiting in front.
    c.out += done.answer;
    c.keepAlive = done.keepAlive && !c.peerClosed;
    c.since = Clock::now();
    c.deadline = c.since + limits_.writeTime;
    if (done.events) {
        // The new stream is not counted yet, so at the limit one has to go first; kill() lowers
        // the count.
        if (streamCount_ >= limits_.streams) {
            // The page open longest gives its place (its browser connects
            // again, to a stream of the latest state).
            Connection* oldest = nullptr;
            for (auto& [id, other] : connections_)
                if (!other->dead && other->state == Connection::State::Stream && (!oldest || other->since < oldest->since))
                    oldest = other.get();
            if (oldest) kill(*oldest);
        }
        c.state = Connection::State::Stream;
        c.lastSent = Clock::now();
        ++streamCount_;
        // Sends the head and the first events at once, without waiting for the hub's next change.
        feedStreams();
        return;
    }
    c.state = Connection::State::Writing;
    flush(c);
}

void Transport::flush(Connection& c) {
    if (c.dead) return;
    while (c.pending()) {
        const long n = net::sendSome(c.socket, c.out.data() + c.sent, c.out.size() - c.sent);
        if (n == net::kWouldBlock) return;
        if (n <= 0) return kill(c);
        c.sent += static_cast<size_t>(n);
        // Each piece that gets through renews the time, so a slow client that keeps reading is not
        // cut off, only one that has stopped.
        c.deadline = Clock::now() + limits_.writeTime;
    }
    c.out.clear();
    c.sent = 0;
    if (c.out.capacity() > kReadSize) c.out.shrink_to_fit();
    afterFlush(c);
}

// Decides what follows once all output is gone. In Body, after a 100 Continue, nothing changes; a
// stream stays open unless the hub has closed.
void Transport::afterFlush(Connection& c) {
    if (c.state == Connection::State::Stream) {
        if (hub_.closed()) kill(c);
        return;
    }
    if (c.state != Connection::State::Writing) return;
    if (c.keepAlive) {
        c.state = Connection::State::Idle;
        c.since = Clock::now();
        c.deadline = c.since + limits_.idleTime;
        // A request that came behind this one is read now.
        if (!c.in.empty()) {
            c.state = Connection::State::Head;
            c.deadline = c.since + limits_.headerTime;
            // No new bytes may come to trigger a read, so the ones already here must be parsed
            // now. An incomplete head simply waits under the header deadline.
            parse(c);
        }
        return;
    }
    if (c.peerClosed) return kill(c);
    // What the client still sends is read and dropped for a while, so that
    // it reads the answer rather than a reset.
    net::shutdownWrite(c.socket);
    c.state = Connection::State::Draining;
    c.drained = 0;
    c.deadline = Clock::now() + limits_.drainTime;
}

void Transport::feedStreams() {
    const bool closed = hub_.closed();
    const auto now = Clock::now();
    // The pointers hold for the whole loop, as a flush may kill a connection but does not erase
    // it.
    std::vector<Connection*> streams;
    for (auto& [id, c] : connections_)
        if (!c->dead && c->state == Connection::State::Stream) streams.push_back(c.get());
    for (Connection* c : streams) {
        const size_t before = c->out.size() - c->sent;
        if (closed) {
            // This can run several times while the end is still unsent; the test keeps the closing
            // chunk from being added twice.
            if (c->out.empty() || c->out.size() < 5 || c->out.compare(c->out.size() - 5, 5, "0\r\n\r\n") != 0)
                c->out += "0\r\n\r\n";
        } else if (c->out.size() - c->sent < limits_.streamBacklog) {
            // A page that reads slowly takes nothing more until it has read
            // what it has; the hub gives it the latest state when it has
            // fallen behind.
            const std::string text = hub_.take(c->cursor);
            if (!text.empty()) c->out += chunk(text);
            // A line that starts with a colon is a comment in an event stream: the page ignores
            // it, but it gives the connection traffic when there is no news.
            if (text.empty() && now - c->lastSent >= limits_.streamQuiet) c->out += chunk(": still here\n\n");
        }
        if (c->out.size() - c->sent != before) {
            c->lastSent = now;
            // The time starts when output begins to wait. Adding to a queue that already waits
            // leaves it alone, so new events cannot prolong the life of a page that has stopped
            // reading.
            if (before == 0) c->deadline = now + limits_.writeTime;
        }
        if (c->pending()) flush(*c);
        else if (closed) kill(*c);
    }
}

void Transport::checkTimes() {
    const auto now = Clock::now();
    for (auto& [id, cp] : connections_) {
        Connection& c = *cp;
        if (c.dead || c.state == Connection::State::Working) continue;
        if (c.state == Connection::State::Stream && !c.pending()) continue;
        if (now < c.deadline) continue;
        // Only a client that began a request is told why. One that sent nothing, sat idle or
        // stopped reading is closed without an answer.
        if (c.state == Connection::State::Head && !c.in.empty())
            refuse(c, 408, "the request's headers did not come within " + seconds(limits_.headerTime));
        else if (c.state == Connection::State::Body)
            refuse(c, 408, "the request's body did not come within " + seconds(limits_.bodyTime));
        else
            kill(c);
    }
}

// May be called again without harm. The state must still be Stream when a stream is killed, or
// `streamCount_` would stay too high.
void Transport::kill(Connection& c) {
    if (c.dead) return;
    c.dead = true;
    ++deadCount_;
    if (c.state == Connection::State::Stream) --streamCount_;
    net::close(c.socket);
    c.socket = net::kNone;
}

// Runs last in the turn, when no reference to a connection is held; only then do the map's size
// and `deadCount_` agree again.
void Transport::sweep() {
    for (auto it = connections_.begin(); it != connections_.end();)
        it = it->second->dead ? connections_.erase(it) : std::next(it);
    deadCount_ = 0;
}

}  // namespace scanlink::ui
