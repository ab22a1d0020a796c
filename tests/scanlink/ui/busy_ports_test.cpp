// The ports both pages of scanlink ui hold: a Scanner page operation's one
// port, the station's every port it may take (patterns for the ports that
// come later too), and neither on the other's.
#include <gtest/gtest.h>

#include <string>

#include "ui/busy_ports.hpp"

namespace ui = scanlink::ui;
using Holder = ui::BusyPorts::Holder;

namespace {

TEST(UiBusyPorts, AScannerOperationHoldsItsPortAloneUntilReleased) {
    ui::BusyPorts busy;
    EXPECT_EQ(busy.takePort("COM3"), Holder::None);
    EXPECT_TRUE(busy.scannerBusy());
    EXPECT_EQ(busy.takePort("COM3"), Holder::Scanner);
    EXPECT_EQ(busy.takePort("COM4"), Holder::None);
    busy.releasePort("COM3");
    busy.releasePort("COM4");
    EXPECT_FALSE(busy.scannerBusy());
    EXPECT_EQ(busy.takePort("COM3"), Holder::None);
}

TEST(UiBusyPorts, TheStationAndTheScannerPageKeepOffEachOthersPorts) {
    ui::BusyPorts busy;
    std::string why;
    const auto station = busy.takeStation({{"COM1", "COM2"}}, why);
    ASSERT_TRUE(station) << why;
    EXPECT_EQ(busy.takePort("COM2"), Holder::Station);
    EXPECT_EQ(busy.takePort("COM3"), Holder::None);
    // A second claim of the station's on a port of the first (its dry run
    // during the run), and one on a port the Scanner page holds.
    EXPECT_FALSE(busy.takeStation({{"COM2"}}, why));
    EXPECT_EQ(why, "busy: the station is running on COM2");
    EXPECT_FALSE(busy.takeStation({{"COM3", "COM4"}}, why));
    EXPECT_EQ(why, "busy: a Scanner page operation is running on COM3");
    EXPECT_TRUE(busy.takeStation({{"COM4"}}, why)) << why;
    busy.releaseStation(*station);
    EXPECT_EQ(busy.takePort("COM2"), Holder::None);
}

TEST(UiBusyPorts, AStationHoldEndsWithItsOwner) {
    ui::BusyPorts busy;
    std::string why;
    {
        ui::StationHold hold(busy, *busy.takeStation({{"COM1"}}, why));
        ui::StationHold moved = std::move(hold);
        EXPECT_EQ(busy.takePort("COM1"), Holder::Station);
    }
    EXPECT_EQ(busy.takePort("COM1"), Holder::None);
}

#ifndef _WIN32
// A station's pattern holds the ports it matches whenever asked.
TEST(UiBusyPorts, AStationPatternHoldsThePortsItMatches) {
    ui::BusyPorts busy;
    std::string why;
    ASSERT_TRUE(busy.takeStation({{"/dev/nul?"}}, why)) << why;
    EXPECT_EQ(busy.takePort("/dev/null"), Holder::Station);
    EXPECT_EQ(busy.takePort("/dev/zero"), Holder::None);
}
#endif

}  // namespace
