// A GoogleTest program with nothing of this project in it: a case that
// passes, one that passes under a SCOPED_TRACE, one that skips, one that
// fails. Under 32-bit wine through qemu-i386 the program ends at the skipped
// and at the failed case (run.sh); under 64-bit wine it reports them all.
#include <gtest/gtest.h>

TEST(Minimal, Passes) { EXPECT_EQ(1 + 1, 2); }
TEST(Minimal, PassesUnderATrace) {
    SCOPED_TRACE("a trace");
    EXPECT_EQ(1 + 1, 2);
}
TEST(Minimal, Skips) { GTEST_SKIP() << "skipped on purpose"; }
TEST(Minimal, Fails) { EXPECT_EQ(1 + 1, 3) << "fails on purpose"; }
