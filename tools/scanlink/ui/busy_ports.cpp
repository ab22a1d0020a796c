/*
 * Keeps two books under one mutex: port names held by Scanner page operations, and numbered sets
 * of allowed ports held by the station. Each take checks and records under a single lock, so two
 * callers cannot both win a port. StationHold gives a station number back when it is released,
 * overwritten or destroyed.
 */
#include "ui/busy_ports.hpp"

#include <utility>

#include "ports/patterns.hpp"

namespace scanlink::ui {

std::string scannerBusyText(const std::string& port) {
    return "busy: a Scanner page operation is running on " + port;
}

BusyPorts::Holder BusyPorts::takePort(const std::string& port) {
    std::lock_guard lock(mutex_);
    if (ports_.contains(port)) return Holder::Scanner;
    for (const auto& [id, held] : station_)
        if (held.allows(port)) return Holder::Station;
    // Reached only when neither book has the port; a second take of the same name gets Scanner
    // until releasePort.
    ports_.insert(port);
    return Holder::None;
}

void BusyPorts::releasePort(const std::string& port) {
    std::lock_guard lock(mutex_);
    ports_.erase(port);
}

bool BusyPorts::scannerBusy() {
    std::lock_guard lock(mutex_);
    return !ports_.empty();
}

std::optional<int> BusyPorts::takeStation(AllowedPorts ports, std::string& why) {
    std::lock_guard lock(mutex_);
    for (const std::string& port : ports_)
        if (ports.allows(port)) {
            why = scannerBusyText(port);
            return std::nullopt;
        }
    // Its ports as named, and those its patterns (or its default) take in now.
    if (!station_.empty())
        for (const std::string& port : ports.given.empty() ? ports.present() : expandPorts(ports.given))
            for (const auto& [id, held] : station_)
                if (held.allows(port)) {
                    why = "busy: the station is running on " + port;
                    return std::nullopt;
                }
    // Numbers rise from 1 and are not used again after a release, so an old number cannot free a
    // newer hold.
    const int id = nextStation_++;
    station_.emplace(id, std::move(ports));
    return id;
}

void BusyPorts::releaseStation(int id) {
    std::lock_guard lock(mutex_);
    station_.erase(id);
}

StationHold& StationHold::operator=(StationHold&& other) noexcept {
    // Without this test, assigning a hold to itself would release it.
    if (this != &other) {
        release();
        busy_ = std::exchange(other.busy_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void StationHold::release() {
    if (busy_ != nullptr) busy_->releaseStation(id_);
    busy_ = nullptr;
}

}  // namespace scanlink::ui
