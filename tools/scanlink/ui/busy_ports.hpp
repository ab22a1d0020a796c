// The ports that the pages' work holds, for both pages at once: a Scanner
// page operation holds its one port while it runs; the station's run (and
// its dry run) holds every port it may take, those that come later in a
// watch too. Neither starts on a port the other holds.
#pragma once

#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>

#include "ports/allowed.hpp"

namespace scanlink::ui {

// What a Scanner page operation is told on a port the station holds.
inline constexpr char kStationBusy[] = "busy: the station is running on this port";
// What the station is told on a port a Scanner page operation holds.
std::string scannerBusyText(const std::string& port);

class BusyPorts {
public:
    enum class Holder { None, Scanner, Station };

    // A Scanner page operation takes `port`: None when it now holds it,
    // else who does.
    Holder takePort(const std::string& port);
    void releasePort(const std::string& port);
    // Whether a Scanner page operation holds a port.
    bool scannerBusy();

    // The station takes `ports`: its number, or nothing with why it may not
    // in `why` (a port a Scanner page operation or another of the
    // station's holds).
    std::optional<int> takeStation(AllowedPorts ports, std::string& why);
    void releaseStation(int id);

private:
    std::mutex mutex_;
    std::set<std::string> ports_;  // held by Scanner page operations
    std::map<int, AllowedPorts> station_;
    int nextStation_ = 1;
};

// A station's hold for as long as it lives.
class StationHold {
public:
    StationHold() = default;
    StationHold(BusyPorts& busy, int id) : busy_(&busy), id_(id) {}
    StationHold(StationHold&& other) noexcept : busy_(other.busy_), id_(other.id_) { other.busy_ = nullptr; }
    StationHold& operator=(StationHold&& other) noexcept;
    StationHold(const StationHold&) = delete;
    StationHold& operator=(const StationHold&) = delete;
    ~StationHold() { release(); }
    void release();

private:
    BusyPorts* busy_ = nullptr;
    int id_ = 0;
};

}  // namespace scanlink::ui
