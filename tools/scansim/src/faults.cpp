/*
 * Turns the text of a fault option into a rule and picks the rule that applies to an exchange.
 * Parsing keeps no state and reports the first problem it meets. The plan holds the rules in the
 * order they were added, behind a mutex, and the device asks it once for each request. An Error
 * fault is acted on by the device itself; the other kinds take effect when the reply is sent.
 */
#include "scansim/faults.hpp"

#include <charconv>

#include "scan_models.hpp"

namespace scansim {

namespace {

// Decimal or 0x-prefixed hexadecimal.
bool parseNumber(std::string_view s, uint32_t& out) {
    // The whole text must be digits that fit 32 bits: "0x10" gives 16, while "12ms", "0x" and an
    // empty text fail. After a failure `out` may still have been changed, so callers must not use
    // it.
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && end == s.data() + s.size();
}

// Takes two digits a byte, so "0013" gives 0x00 and 0x13. Bytes read before a bad pair stay in
// `out`.
bool parseHexBytes(std::string_view s, std::vector<uint8_t>& out) {
    if (s.size() % 2 != 0 || s.empty()) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        uint8_t b = 0;
        const auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
        if (ec != std::errc() || end != s.data() + i + 2) return false;
        out.push_back(b);
    }
    return true;
}

struct ActionInfo {
    std::string_view name;
    FaultKind kind;
    // False means that the value is optional, not that it is refused; parseFaultRule() turns it
    // down for hangup by itself.
    bool needsArg;
    uint32_t defaultValue;
};

constexpr ActionInfo kActions[] = {
    {"drop", FaultKind::Drop, false, 0},       {"delay", FaultKind::Delay, true, 0},
    {"corrupt", FaultKind::Corrupt, false, 0xFFFFFFFF},  // default: the last byte
    {"cut", FaultKind::Cut, false, 1},         {"error", FaultKind::Error, true, 0},
    {"stray", FaultKind::Stray, false, 0},     {"hangup", FaultKind::HangUp, false, 0},
};

}  // namespace

std::optional<FaultRule> parseFaultRule(std::string_view text, std::string* why) {
    auto fail = [&](std::string reason) -> std::optional<FaultRule> {
        if (why != nullptr) *why = std::move(reason);
        return std::nullopt;
    };
    FaultRule rule;
    std::string_view action = text;
    // Without a colon the rule keeps its defaults, so a plain "drop" picks exchange 1 only.
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        const std::string_view which = text.substr(0, colon);
        action = text.substr(colon + 1);
        if (const auto hash = which.find('#'); hash != std::string_view::npos) {
            const std::string_view op = which.substr(0, hash);
            const std::string_view nth = which.substr(hash + 1);
            uint32_t code = 0;
            int opcode = scan::models::opcodeByName(op);
            // A command name is tried first, then a number of one byte, in hexadecimal or decimal:
            // "0x41#2" and "65#2" pick the same request.
            if (opcode < 0 && parseNumber(op, code) && code <= 0xFF) opcode = static_cast<int>(code);
            if (opcode < 0) return fail("unknown command '" + std::string(op) + "'");
            rule.opcode = opcode;
            // 0 stands for every match inside a rule, which is why a typed 0 is refused below
            // instead of quietly meaning "all".
            if (nth == "*")
                rule.number = 0;
            else if (!parseNumber(nth, rule.number) || rule.number == 0)
                return fail("bad count '" + std::string(nth) + "' (1 or more, or *)");
        } else if (!parseNumber(which, rule.number) || rule.number == 0) {
            return fail("bad exchange number '" + std::string(which) + "'");
        }
    }
    std::string_view arg;
    bool hasArg = false;
    if (const auto eq = action.find('='); eq != std::string_view::npos) {
        arg = action.substr(eq + 1);
        action = action.substr(0, eq);
        hasArg = true;
    }
    for (const auto& a : kActions) {
        if (a.name != action) continue;
        rule.kind = a.kind;
        // Set first so that a given value can replace it. The default of corrupt lies beyond any
        // reply length, which send() turns into the last byte.
        rule.value = a.defaultValue;
        if (a.needsArg && !hasArg) return fail(std::string(a.name) + " needs a value");
        if (a.kind == FaultKind::Stray) {
            if (!hasArg)
                rule.bytes = {0x00, 0x13};
            else if (!parseHexBytes(arg, rule.bytes))
                return fail("stray wants hex bytes, e.g. stray=0013");
        } else if (hasArg && !parseNumber(arg, rule.value)) {
            return fail("bad value '" + std::string(arg) + "'");
        } else if (hasArg && a.kind == FaultKind::Error && rule.value > 0xFF) {
            return fail("an error code is one byte");
        } else if (hasArg && a.kind == FaultKind::HangUp) {
            return fail("hangup takes no value");
        }
        return rule;
    }
    return fail("unknown fault '" + std::string(action) +
                "' (drop, delay=MS, corrupt[=OFFSET], cut[=BYTES], error=CODE, stray[=HEX], hangup)");
}

void FaultPlan::add(FaultRule rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(rule));
}

void FaultPlan::clear() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

// The earliest added rule wins and an exchange gets one fault at most: with "WriteData#*:drop"
// before "5:cut=4", a WriteData that is exchange 5 is dropped, not cut. The result is a copy, so a
// clear() from another thread cannot pull it away.
std::optional<FaultRule> FaultPlan::match(uint32_t exchange, uint8_t opcode, uint32_t opcodeCount) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : rules_) {
        const bool hit = r.opcode < 0 ? (r.number == 0 || r.number == exchange)
                                      : (r.opcode == opcode && (r.number == 0 || r.number == opcodeCount));
        if (hit) return r;
    }
    return std::nullopt;
}

}  // namespace scansim
