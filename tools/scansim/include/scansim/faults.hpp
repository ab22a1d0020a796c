// Faults that the emulator injects into its replies, for tests of the host
// side's error handling. A rule picks one exchange (a request and its reply)
// either by its running number or as the n-th request of one opcode, and
// says what goes wrong with the reply.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scansim {

enum class FaultKind {
    Drop,     // the request is handled, the reply is not sent
    Delay,    // the reply is sent `value` milliseconds late
    Corrupt,  // the reply byte at offset `value` is inverted (last byte when out of range)
    Cut,      // only the first `value` bytes of the reply are sent
    Error,    // the request is not handled; the error reply with code `value` is sent
    Stray,    // `bytes` are sent before the reply
    HangUp,   // the device hangs up the line instead of replying (200 ms on)
};

struct FaultRule {
    // Which exchange: opcode < 0 picks exchange number `number` (1 is the
    // first request since the emulator started); otherwise the `number`-th
    // request with that opcode (1 the first). number 0 picks every match.
    int opcode = -1;
    uint32_t number = 1;
    FaultKind kind = FaultKind::Drop;
    uint32_t value = 0;
    std::vector<uint8_t> bytes;
};

// Parses a rule as the command line writes it:
//   [WHICH:]ACTION[=ARG]   WHICH is N (exchange N) or OPNAME#N / 0xOP#N
//   (n-th request of that command; "#*" every one); ACTION is drop,
//   delay=MS, corrupt[=OFFSET], cut[=BYTES], error=CODE, stray[=HEX...],
//   hangup. Examples: "5:drop", "WriteData#3:error=0x88", "Read_File#1:cut=4".
// nullopt with a reason in `why` for a malformed rule.
std::optional<FaultRule> parseFaultRule(std::string_view text, std::string* why = nullptr);

// The rules in force; safe to change from another thread while serving.
class FaultPlan {
public:
    void add(FaultRule rule);
    void clear();
    // The first rule that picks this exchange.
    std::optional<FaultRule> match(uint32_t exchange, uint8_t opcode, uint32_t opcodeCount) const;

private:
    mutable std::mutex mutex_;
    std::vector<FaultRule> rules_;
};

}  // namespace scansim
