#include "device/trace.hpp"

#include "scan_models.hpp"

namespace scanlink {

namespace m = scan::models;

namespace {

// Frames longer than this show their first and last bytes only.
constexpr size_t kShownHead = 16;
constexpr size_t kShownTail = 4;

std::string hex(uint8_t b) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 15]};
}

// What a frame is: the command of a request, or which reply it is.
std::string frameName(bool sent, std::span<const uint8_t> frame, uint8_t requestOpcode) {
    if (frame.size() < 2 || frame[0] != m::kStart) return "?";
    if (sent) {
        const m::OpInfo* op = m::findOp(frame[1]);
        return op != nullptr ? std::string(op->name) : std::string("?");
    }
    if (frame[1] == m::kErrorReply)
        return frame.size() >= 3 ? "error reply 0x" + hex(frame[2]) : std::string("error reply");
    if (const m::OpInfo* op = m::findOp(requestOpcode); op != nullptr && op->replyOpcode == frame[1])
        return std::string(op->name) + " reply";
    return "unexpected reply";
}

}  // namespace

std::string WireTrace::describe(bool sent, std::span<const uint8_t> frame, uint8_t requestOpcode) {
    // In the link frame, offsets 10..17 carry the link code and 18 its
    // checksum (from which the code could be worked back): never shown.
    const bool secret = sent && frame.size() >= 2 && frame[0] == m::kStart && frame[1] == m::OpLink;
    std::string text = frameName(sent, frame, requestOpcode);
    for (size_t i = 0; i < frame.size(); ++i) {
        if (frame.size() > kShownHead + kShownTail + 1 && i == kShownHead) {
            text += " ..";
            i = frame.size() - kShownTail;
        }
        text += ' ';
        text += secret && i >= 10 && i <= 18 ? "**" : hex(frame[i]);
    }
    text += " (" + std::to_string(frame.size()) + " bytes)";
    return text;
}

void WireTrace::print(const char* arrow, const std::string& text) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(out_, "[%10.3f ms] %s %s\n", ms, arrow, text.c_str());
    std::fflush(out_);
}

void WireTrace::flush() {
    flushRequest();
    flushReply();
}

void WireTrace::flushRequest() {
    if (requestLength_ > 0) print("->", describe(true, std::span(request_.data(), requestLength_), 0) + " incomplete");
    if (strayed_ > 0) print("->", std::to_string(strayed_) + " byte(s) sent outside a frame (not shown)");
    requestLength_ = 0;
    requestExpected_ = 0;
    strayed_ = 0;
}

void WireTrace::flushReply() {
    if (replyLength_ > 0)
        print("<-", describe(false, std::span(reply_.data(), replyLength_), lastRequest_) + " incomplete");
    if (dropped_ > 0) print("<-", std::to_string(dropped_) + " stray byte(s) dropped");
    replyLength_ = 0;
    replyExpected_ = 0;
    dropped_ = 0;
}

void WireTrace::onSent(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
        if (requestLength_ == 0) {
            if (b != m::kStart) {
                ++strayed_;
                continue;
            }
            flushRequest();
        }
        request_[requestLength_++] = b;
        if (requestLength_ == 2) {
            lastRequest_ = b;
            const m::OpInfo* op = m::findOp(b);
            requestExpected_ = op != nullptr ? op->requestLength : 0;
        }
        if (requestLength_ == request_.size() || (requestExpected_ > 0 && requestLength_ == requestExpected_)) {
            print("->", describe(true, std::span(request_.data(), requestLength_), 0));
            requestLength_ = 0;
            requestExpected_ = 0;
        }
    }
    // A request of an unknown opcode ends with the run that carries it.
    if (requestLength_ >= 2 && requestExpected_ == 0) {
        print("->", describe(true, std::span(request_.data(), requestLength_), 0));
        requestLength_ = 0;
    }
}

void WireTrace::onBytes(int32_t direction, std::span<const uint8_t> bytes) {
    if (direction == 0) {
        // A request starts once the last reply is over.
        if (requestLength_ == 0) flushReply();
        onSent(bytes);
        return;
    }
    // Whatever comes in follows the end of the request's send.
    flushRequest();
    if (direction == 2) {
        flushReply();
        if (!bytes.empty()) print("xx", std::to_string(bytes.size()) + " byte(s) discarded from the input");
        return;
    }
    for (uint8_t b : bytes) {
        if (replyLength_ == 0) {
            if (b != m::kStart) {
                ++dropped_;
                continue;
            }
            if (dropped_ > 0) {
                print("<-", std::to_string(dropped_) + " stray byte(s) dropped");
                dropped_ = 0;
            }
        }
        reply_[replyLength_++] = b;
        if (replyLength_ == 2) {
            const m::OpInfo* op = m::findOp(lastRequest_);
            replyExpected_ = b == m::kErrorReply ? 3 : (op != nullptr && op->replyLength > 0 ? op->replyLength : 2);
        }
        if (replyLength_ >= 2 && (replyLength_ == replyExpected_ || replyLength_ == reply_.size())) {
            print("<-", describe(false, std::span(reply_.data(), replyLength_), lastRequest_));
            replyLength_ = 0;
            replyExpected_ = 0;
        }
    }
}

}  // namespace scanlink
