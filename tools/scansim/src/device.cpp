/*
 * Plays the scanner's side of the protocol without doing any line input or output itself. Bytes go
 * in through feed(), which builds request frames across calls; each finished frame goes through
 * dispatch() to a handler that fills in the reply, and the caller's callback then gets the
 * exchange. The handlers share the link state, one write in progress and one read in progress, so
 * a transfer has to follow its order: link, announce the file, then the blocks. A written file
 * gathers in memory and reaches the store after its last block has passed the check. This state
 * has no lock here, so calls must not overlap.
 */
#include "scansim/device.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

namespace scansim {

namespace m = scan::models;

namespace {

// The zero point of this clock is arbitrary, so only differences between two readings mean
// anything. Being steady, it keeps the device's clock from jumping when the host's time is
// changed.
int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Largest region of any model: the write and read buffers are sized once.
constexpr size_t maxRegion() {
    uint32_t most = 0;
    for (const auto& model : m::kModels)
        for (const auto& row : model.files) most = std::max(most, row.regionSize);
    return most;
}

}  // namespace

// Commands the device understands. Link, echo and reset work without a link;
// everything else answers "Mode error" until the host has linked.
const Device::Command Device::kCommands[] = {
    {m::OpLink, false, &Device::onLink},
    {m::OpUnlink, true, &Device::onUnlink},
    {m::OpGetClock, true, &Device::onGetClock},
    {m::OpSetClock, true, &Device::onSetClock},
    {m::OpDeleteFile, true, &Device::onDeleteFile},
    {m::OpWriteFile, true, &Device::onWriteFile},
    {m::OpWriteData, true, &Device::onWriteData},
    {m::OpReadFile, true, &Device::onReadFile},
    {m::OpReadData, true, &Device::onReadData},
    {m::OpDeleteBlock, true, &Device::onDeleteBlock},
    {m::OpEcho, false, &Device::onEcho},
    {m::OpReset, false, &Device::onReset},
    {m::OpResend, true, &Device::onResend},
};

Device::Device(const m::Model& model, std::string_view linkCode, FileStore& store)
    : model_(model), linkCode_(linkCode), store_(store), nowMs_(&steadyMs) {
    // With the capacity of the largest region reserved, the assign() in onWriteFile() does not
    // reallocate.
    writeBuffer_.reserve(maxRegion());
    readBuffer_.reserve(maxRegion());
    history_.reserve(4096);
    clockBase_ = static_cast<uint32_t>(std::time(nullptr));
    clockSetAtMs_ = nowMs_();
}

// The parser state outlives the call, so a frame may arrive in pieces, and one call may finish
// several frames. Bytes before a start byte are skipped.
void Device::feed(std::span<const uint8_t> bytes, const std::function<void(const Exchange&)>& onExchange) {
    for (uint8_t b : bytes) {
        switch (state_) {
            case State::Hunt:
                if (b == m::kStart) {
                    frame_[0] = b;
                    have_ = 1;
                    state_ = State::Opcode;
                }
                break;
            case State::Opcode: {
                frame_[1] = b;
                have_ = 2;
                const m::OpInfo* op = m::findOp(b);
                // An unknown opcode has no known length, so the frame ends here and is answered
                // with ErrInvalid; whatever follows is skipped up to the next start byte.
                need_ = op != nullptr ? op->requestLength : 2;
                // Must be set before dispatch(), which puts the state back to Hunt; the other way
                // round, the next frame would be taken as more body.
                state_ = State::Body;
                if (have_ == need_) dispatch(onExchange);
                break;
            }
            case State::Body:
                frame_[have_++] = b;
                if (have_ == need_) dispatch(onExchange);
                break;
        }
    }
}

// Every complete frame is counted before it is judged, so refused requests also advance the
// numbers that fault rules refer to.
void Device::dispatch(const std::function<void(const Exchange&)>& onExchange) {
    state_ = State::Hunt;
    Exchange ex;
    ex.number = ++exchanges_;
    ex.opcode = frame_[1];
    ex.opcodeCount = ++opcodeCounts_[ex.opcode];
    ex.requestLength = static_cast<uint16_t>(need_);
    if (history_.size() < 65536) history_.push_back(ex.opcode);
    ex.fault = faults_.match(ex.number, ex.opcode, ex.opcodeCount);

    const Command* cmd = nullptr;
    for (const auto& c : kCommands)
        if (c.opcode == ex.opcode) cmd = &c;

    // An injected error comes before the link check, the checksum and the handler, so the request
    // changes neither the link nor a transfer.
    if (ex.fault && ex.fault->kind == FaultKind::Error) {
        error(ex, static_cast<uint8_t>(ex.fault->value));
    } else if (cmd == nullptr) {
        error(ex, ErrInvalid);
    } else if (cmd->needsLink && !linked_) {
        error(ex, ErrMode);
    } else {
        // Requests longer than two bytes end with the checksum of their payload.
        const std::span<const uint8_t> payload(frame_.data() + 2, need_ > 2 ? need_ - 3 : 0);
        // A 19-byte request has its 16 payload bytes at 2 to 17 and their checksum at 18. A
        // two-byte request has no checksum to compare.
        if (need_ > 2 && m::checksum(payload) != frame_[need_ - 1])
            error(ex, ErrChecksum);
        else
            (this->*cmd->handler)(payload, ex);
    }
    // The reply is remembered as built, before any drop or damage on the way out, so a resend
    // fetches the intact one. The resend itself is left out, so that an error answering it does
    // not replace the remembered reply.
    if (ex.opcode != m::OpResend && ex.replyLength > 0) {
        lastReply_ = ex.reply;
        lastReplyLength_ = ex.replyLength;
    }
    onExchange(ex);
}

// An empty payload gives a bare two-byte reply without a checksum; otherwise start, opcode and
// checksum add three bytes. The opcode must have an entry in the table that findOp() searches.
void Device::reply(Exchange& ex, std::span<const uint8_t> payload) {
    const m::OpInfo* op = m::findOp(ex.opcode);
    ex.reply[0] = m::kStart;
    ex.reply[1] = op->replyOpcode;
    ex.replyLength = 2;
    if (!payload.empty()) {
        std::copy(payload.begin(), payload.end(), ex.reply.begin() + 2);
        ex.reply[2 + payload.size()] = m::checksum(payload);
        ex.replyLength = static_cast<uint16_t>(payload.size() + 3);
    }
}

void Device::error(Exchange& ex, uint8_t code) {
    ex.reply[0] = m::kStart;
    ex.reply[1] = m::kErrorReply;
    ex.reply[2] = code;
    ex.replyLength = 3;
}

// Needs at least 11 bytes: 8 of name and 3 of extension, compared in full, padding included.
const m::FileRow* Device::findRow(std::span<const uint8_t> nameExt) const {
    const std::string_view name(reinterpret_cast<const char*>(nameExt.data()), 8);
    const std::string_view ext(reinterpret_cast<const char*>(nameExt.data()) + 8, 3);
    for (const auto& row : model_.files)
        if (row.name == name && row.ext == ext) return &row;
    return nullptr;
}

uint32_t Device::clock() const {
    // Whole seconds only: with base 1000 set at 5000 ms, a reading at 7999 ms gives 1002.
    const int64_t elapsed = (nowMs_() - clockSetAtMs_) / 1000;
    return clockBase_ + static_cast<uint32_t>(elapsed);
}

void Device::setClock(uint32_t value) {
    clockBase_ = value;
    clockSetAtMs_ = nowMs_();
}

void Device::setTimeSource(std::function<int64_t()> nowMs) {
    // Read with the old source first, because the two sources need not share a zero point;
    // setClock() then restarts the count from the new one.
    const uint32_t now = clock();
    nowMs_ = std::move(nowMs);
    setClock(now);
}

// ---- Commands -------------------------------------------------------------------

void Device::onLink(std::span<const uint8_t> p, Exchange& ex) {
    const std::string_view signature(reinterpret_cast<const char*>(p.data()), 8);
    const std::string_view code(reinterpret_cast<const char*>(p.data()) + 8, 8);
    endWrite();
    reading_ = false;
    linked_ = signature == m::kLinkSignature && code == linkCode_;
    if (linked_)
        reply(ex);
    else
        error(ex, ErrPassword);
}

void Device::onUnlink(std::span<const uint8_t>, Exchange& ex) {
    reply(ex);
    linked_ = false;
    endWrite();
    reading_ = false;
    ex.unlinked = true;
}

void Device::onGetClock(std::span<const uint8_t>, Exchange& ex) {
    uint8_t value[4];
    m::putLe32(value, clock());
    reply(ex, value);
}

void Device::onSetClock(std::span<const uint8_t> p, Exchange& ex) {
    setClock(m::getLe32(p.data()));
    reply(ex);
}

void Device::onDeleteFile(std::span<const uint8_t> p, Exchange& ex) {
    // A file that is not stored (or names no row) is already gone.
    if (const m::FileRow* row = findRow(p)) {
        // Later data blocks for the deleted file then find no write in progress. A running read
        // goes on, since it is served from readBuffer_.
        if (writing_ == row) endWrite();
        store_.remove(*row);
    }
    reply(ex);
}

void Device::onWriteFile(std::span<const uint8_t> p, Exchange& ex) {
    endWrite();
    const m::FileRow* row = findRow(p);
    const uint32_t address = m::getLe32(p.data() + 11);
    const uint32_t size = m::getLe32(p.data() + 15);
    // Address and size must match the row exactly. A refusal leaves the stored file alone, but an
    // earlier write has already been ended above.
    if (row == nullptr || address != row->address || size != row->regionSize) return error(ex, ErrOutOfRange);
    // The region is erased when a new file is announced for it.
    store_.remove(*row);
    writing_ = row;
    writeBuffer_.assign(row->regionSize, 0);
    writePos_ = 0;
    reply(ex);
}

void Device::onWriteData(std::span<const uint8_t> p, Exchange& ex) {
    const uint32_t position = m::getLe32(p.data());
    // A repeated or skipped block is refused without ending the write, so the host can still send
    // the expected one.
    if (writing_ == nullptr || position != writePos_) return error(ex, ErrSequence);
    // Copies a whole block each time, so a region's size must be a multiple of kBlockSize.
    std::copy(p.begin() + 4, p.begin() + 4 + m::kBlockSize, writeBuffer_.begin() + position);
    writePos_ += m::kBlockSize;
    if (writePos_ < writeBuffer_.size()) return reply(ex);

    // Last block: the head's body checksum must hold over the whole region.
    const m::FileRow* row = writing_;
    // The row was copied first because this ends the write; the buffer is still read below, so
    // endWrite() must leave its contents alone.
    endWrite();
    const uint32_t stored = m::getLe32(writeBuffer_.data() + m::head::kChecksum);
    const uint32_t body = m::wordSum(std::span(writeBuffer_).subspan(m::kHeadSize));
    if (stored != m::bodyChecksum(body)) return error(ex, ErrChecksum);
    if (!store_.save(*row, writeBuffer_)) return error(ex, 0x90);  // "Memory full!"
    reply(ex);
}

void Device::onReadFile(std::span<const uint8_t> p, Exchange& ex) {
    const m::FileRow* row = findRow(p);
    // Cleared before the lookup, so a failed open does not leave the previous read running.
    reading_ = false;
    if (row == nullptr || !store_.load(*row, readBuffer_)) return error(ex, ErrNotFound);
    reading_ = true;
    readBlock_ = 0;
    // The size is that of the stored file: the whole region that was written.
    uint8_t size[4];
    m::putLe32(size, static_cast<uint32_t>(readBuffer_.size()));
    reply(ex, size);
}

void Device::onReadData(std::span<const uint8_t>, Exchange& ex) {
    const size_t offset = size_t{readBlock_} * m::kBlockSize;
    // The lower limit of 1 lets an empty file answer one block of zeros before the sequence error.
    if (!reading_ || offset >= std::max<size_t>(readBuffer_.size(), 1)) return error(ex, ErrSequence);
    std::array<uint8_t, 4 + m::kBlockSize> block{};
    m::putLe32(block.data(), readBlock_);
    // A short last block is padded with zeros: a file of 2.5 blocks gives three replies, the third
    // half filled, and a fourth request gets ErrSequence.
    const size_t count = std::min(m::kBlockSize, readBuffer_.size() - offset);
    std::copy_n(readBuffer_.begin() + static_cast<std::ptrdiff_t>(offset), count, block.begin() + 4);
    ++readBlock_;
    reply(ex, block);
}

void Device::onDeleteBlock(std::span<const uint8_t>, Exchange& ex) { reply(ex); }

void Device::onEcho(std::span<const uint8_t>, Exchange& ex) { reply(ex); }

// Builds no reply, unlike onUnlink(), but also marks the exchange as unlinked for the callback.
void Device::onReset(std::span<const uint8_t>, Exchange& ex) {
    linked_ = false;
    endWrite();
    reading_ = false;
    ex.unlinked = true;
}

void Device::onResend(std::span<const uint8_t>, Exchange& ex) {
    ex.reply = lastReply_;
    ex.replyLength = lastReplyLength_;
}

}  // namespace scansim
