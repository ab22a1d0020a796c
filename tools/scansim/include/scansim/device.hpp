// A scanner as seen from its serial line: it parses request frames out of
// the bytes it receives, answers each with the reply frame of its command,
// keeps its link state, its 32-bit clock and its file store, and picks the
// faults to inject from its fault plan. No input or output happens here: the
// caller feeds bytes in and sends the replies it is handed (see PtyServer).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scan_models.hpp"
#include "scansim/faults.hpp"
#include "scansim/store.hpp"

namespace scansim {

// Device error codes that the emulator sends.
enum DeviceError : uint8_t {
    ErrMode = 0x82,         // command before the link
    ErrPassword = 0x83,     // wrong link signature or code
    ErrInvalid = 0x85,      // unknown opcode
    ErrChecksum = 0x88,     // request checksum, or body checksum of a written file
    ErrNotFound = scan::models::kErrFileNotFound,  // Read_File of a file that is not stored
    ErrOutOfRange = 0x8C,   // Write_File that names no row exactly
    ErrSequence = 0x8D,     // WriteData out of order, ReadData with nothing to read
};

// One complete request and what the device answers.
struct Exchange {
    uint32_t number = 0;       // 1 for the first request
    uint8_t opcode = 0;
    uint32_t opcodeCount = 0;  // 1 for the first request with this opcode
    uint16_t requestLength = 0;
    std::array<uint8_t, 263> reply{};
    uint16_t replyLength = 0;  // 0: nothing is sent
    std::optional<FaultRule> fault;  // to be applied by whoever sends the reply
    bool unlinked = false;           // the request ended the link (OffLink, ResetSystem)
};

class Device {
public:
    // `linkCode`: the 8 bytes that the device accepts after the signature.
    Device(const scan::models::Model& model, std::string_view linkCode, FileStore& store);

    // Feeds received bytes; `onExchange` is called for every complete request.
    void feed(std::span<const uint8_t> bytes, const std::function<void(const Exchange&)>& onExchange);
    // True while a request has begun but not yet been received in full.
    bool midFrame() const { return state_ != State::Hunt; }
    // Forgets a request cut short (the line went quiet in the middle of it).
    void dropPartialFrame() { state_ = State::Hunt; }

    const scan::models::Model& model() const { return model_; }
    FileStore& store() { return store_; }
    FaultPlan& faults() { return faults_; }
    bool linked() const { return linked_; }
    uint32_t exchanges() const { return exchanges_; }
    // Opcodes of the requests received so far, oldest first.
    const std::vector<uint8_t>& history() const { return history_; }

    // The clock: a 32-bit count of seconds that runs on from the value set.
    // It starts at the host's Unix time. `nowMs` replaces the millisecond
    // time source (tests freeze or step it).
    uint32_t clock() const;
    void setClock(uint32_t value);
    void setTimeSource(std::function<int64_t()> nowMs);

private:
    enum class State { Hunt, Opcode, Body };
    using Handler = void (Device::*)(std::span<const uint8_t> payload, Exchange& ex);
    struct Command {
        uint8_t opcode;
        bool needsLink;
        Handler handler;
    };
    static const Command kCommands[];

    void dispatch(const std::function<void(const Exchange&)>& onExchange);
    void reply(Exchange& ex, std::span<const uint8_t> payload = {});
    static void error(Exchange& ex, uint8_t code);
    const scan::models::FileRow* findRow(std::span<const uint8_t> nameExt) const;
    void endWrite() { writing_ = nullptr; }

    void onLink(std::span<const uint8_t> p, Exchange& ex);
    void onUnlink(std::span<const uint8_t> p, Exchange& ex);
    void onGetClock(std::span<const uint8_t> p, Exchange& ex);
    void onSetClock(std::span<const uint8_t> p, Exchange& ex);
    void onDeleteFile(std::span<const uint8_t> p, Exchange& ex);
    void onWriteFile(std::span<const uint8_t> p, Exchange& ex);
    void onWriteData(std::span<const uint8_t> p, Exchange& ex);
    void onReadFile(std::span<const uint8_t> p, Exchange& ex);
    void onReadData(std::span<const uint8_t> p, Exchange& ex);
    void onDeleteBlock(std::span<const uint8_t> p, Exchange& ex);
    void onEcho(std::span<const uint8_t> p, Exchange& ex);
    void onReset(std::span<const uint8_t> p, Exchange& ex);
    void onResend(std::span<const uint8_t> p, Exchange& ex);

    const scan::models::Model& model_;
    std::string linkCode_;
    FileStore& store_;
    FaultPlan faults_;

    // Request parser.
    State state_ = State::Hunt;
    std::array<uint8_t, 263> frame_{};
    size_t have_ = 0;
    size_t need_ = 0;

    bool linked_ = false;
    uint32_t exchanges_ = 0;
    std::array<uint32_t, 256> opcodeCounts_{};
    std::vector<uint8_t> history_;
    std::array<uint8_t, 263> lastReply_{};
    uint16_t lastReplyLength_ = 0;

    // File being written: its row, the region received so far, next position.
    const scan::models::FileRow* writing_ = nullptr;
    std::vector<uint8_t> writeBuffer_;
    uint32_t writePos_ = 0;
    // File being read: its bytes and the next block.
    std::vector<uint8_t> readBuffer_;
    bool reading_ = false;
    uint32_t readBlock_ = 0;

    std::function<int64_t()> nowMs_;
    uint32_t clockBase_ = 0;
    int64_t clockSetAtMs_ = 0;
};

}  // namespace scansim
