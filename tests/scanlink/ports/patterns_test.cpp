// The port patterns of a command line ('/dev/ttyUSB*', 'COM?'): what counts
// as a pattern, and which names a pattern matches.
#include <gtest/gtest.h>

#include "ports/patterns.hpp"

namespace {

using scanlink::isPortPattern;
using scanlink::wildcardMatch;

TEST(PortPatterns, APatternHoldsAWildcardAndANameDoesNot) {
    const struct {
        const char* given;
        bool pattern;
    } cases[] = {
        {"/dev/ttyUSB0", false},
        {"COM3", false},
        {"", false},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", false},
        {"/dev/ttyUSB*", true},
        {"COM?", true},
        {"/dev/ttyS[01]", true},
        {"*", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isPortPattern(c.given), c.pattern) << c.given;
}

TEST(PortPatterns, WildcardsMatchAsAShellDoes) {
    const struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"COM3", "COM3", true},
        {"COM3", "COM30", false},
        {"COM3", "COM", false},
        {"COM?", "COM3", true},
        {"COM?", "COM12", false},  // ? is one character, never none or two
        {"COM?", "COM", false},
        {"COM??", "COM12", true},
        {"COM*", "COM", true},  // * may be nothing
        {"COM*", "COM12", true},
        {"COM*", "XCOM1", false},  // anchored at the start
        {"*1", "COM21", true},
        {"*1", "COM12", false},  // anchored at the end
        {"*USB*", "/dev/ttyUSB0", true},
        {"*USB*", "/dev/ttyACM0", false},
        {"/dev/tty*0", "/dev/ttyUSB10", true},  // * backtracks past a first 0
        {"a*b*c", "a-b-b-c", true},
        {"a*b*c", "a-c-b", false},
        {"*", "", true},
        {"", "", true},
        {"", "COM1", false},
        {"?", "", false},
        {"com1", "COM1", false},  // case counts
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.matches) << c.pattern << " against " << c.name;
}

}  // namespace
