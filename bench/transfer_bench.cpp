// Transfer figures: download and upload of whole regions through both
// libraries over a pseudo-terminal to the emulator, unthrottled and at
// simulated line rates, with the CPU time the caller's thread used. Prints
// figures only.
//
//   transfer_bench            the default set (a few minutes at most)
//   transfer_bench --full     also the 9600-baud runs of the big regions
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/libs.hpp"
#include "scan_models.hpp"
#include "scansim/pty_server.hpp"

namespace {

namespace m = scan::models;
namespace fs = std::filesystem;

double threadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Case {
    const char* model;
    int index;
    uint32_t lineBaud;  // 0: unthrottled
};

struct Figures {
    bool ok;
    double seconds;
    double cpuSeconds;
    std::string error;
};

// Payload bytes a second that the line can carry at most: each 256-byte
// block costs the request and the reply, ten bits a byte.
double lineLimit(uint32_t baud, bool download) {
    const double lineBytes = download ? 263 + 2 : 3 + 263;
    return 256.0 * baud / (10.0 * lineBytes);
}

std::vector<uint8_t> programImage(const m::FileRow& row) {
    std::vector<uint8_t> f(row.regionSize);
    uint32_t x = 0x9E3779B9;
    for (auto& b : f) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    const uint8_t head[12] = {0x55, 0xAA, 'V', 'e', 'l', 'm', 'o', 'r', 'B', 'E', 'N', 'C'};
    std::memcpy(f.data(), head, sizeof head);
    return f;
}

template <class Fn>
Figures measure(scanlink::Libraries& libs, Fn&& transfer) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = threadCpuSeconds();
    const bool ok = transfer();
    const double cpu = threadCpuSeconds() - c0;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {ok, secs, cpu, ok ? "" : libs.alerts().take()};
}

void report(const char* what, const Case& c, const m::FileRow& row, const Figures& f, bool download) {
    const double rate = row.regionSize / f.seconds;
    char baud[16] = "unthrottled";
    if (c.lineBaud > 0) std::snprintf(baud, sizeof baud, "%u", c.lineBaud);
    std::printf("%-4s %-9s %-8s %-11s %8.3f s %9.1f KB/s", c.model, std::string(row.trimmedName()).c_str(), what,
                baud, f.seconds, rate / 1024.0);
    if (c.lineBaud > 0 && f.ok) {
        const double limit = lineLimit(c.lineBaud, download);
        std::printf("  limit %7.1f KB/s (%5.1f%%)", limit / 1024.0, 100.0 * rate / limit);
    } else {
        std::printf("  %-29s", "");
    }
    std::printf("  cpu %7.3f s (%5.1f%% of wall)", f.cpuSeconds, 100.0 * f.cpuSeconds / f.seconds);
    if (!f.ok) std::printf("  FAILED: %s", f.error.empty() ? "(no message)" : f.error.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

// One transfer against a fresh emulator (so a download that failed leaves
// no late reply on the line for the next one). The device already holds a
// program, so data files get their head from it, and the file uploaded.
Figures transferOnce(scanlink::Libraries& libs, const Case& c, const fs::path& work, bool download) {
    const m::Model& model = *m::findModel(c.model);
    const m::FileRow& row = model.files[static_cast<size_t>(c.index)];
    scansim::PtyServer::Options o;
    o.model = c.model;
    o.store = work / "store";
    o.lineBaud = c.lineBaud;
    scansim::PtyServer server(o);
    server.inspect([&](scansim::Device& d) {
        d.store().save(model.files[0], programImage(model.files[0]));
        return d.store().save(row, programImage(row));
    });
    server.start();

    const fs::path pcFile = work / "bench-file.bin";
    if (download) {
        std::ofstream out(pcFile, std::ios::binary | std::ios::trunc);
        const std::vector<uint8_t> bytes = programImage(row);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    scanlink::TransferObject obj(libs, c.model, server.path(), 115200, /*exType=*/true);
    if (!libs.fx().ObPLink(obj.get())) return {false, 1, 0, "link failed: " + libs.alerts().take()};
    int32_t progress = 0;
    const Figures f = measure(libs, [&] {
        return download ? libs.fx().ObWrite(obj.get(), c.index, 0, libs.text(pcFile.string()), &progress)
                        : libs.fx().ObRead(obj.get(), c.index, libs.text(pcFile.string()), &progress);
    });
    libs.fx().ObOffLink(obj.get());
    server.stop();
    return f;
}

void runCase(scanlink::Libraries& libs, const Case& c, const fs::path& work) {
    const m::FileRow& row = m::findModel(c.model)->files[static_cast<size_t>(c.index)];
    report("download", c, row, transferOnce(libs, c, work, true), true);
    report("upload", c, row, transferOnce(libs, c, work, false), false);
}

}  // namespace

int main(int argc, char** argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    const fs::path work = fs::temp_directory_path() / ("scan-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    try {
        scanlink::Libraries libs(scanlink::programDir());
        std::printf("Transfers of whole regions through Wirelane and Ferrix to scansim on a pseudo-terminal.\n"
                    "limit: payload rate that the line allows (request + reply, 10 bits a byte).\n"
                    "cpu: processor time of the calling thread during the transfer.\n\n");
        std::vector<Case> cases = {
            {"Q580", 0, 0},      {"K410", 0, 0},      {"Q580", 1, 0},
            {"K410", 0, 115200}, {"Q580", 0, 115200}, {"Q580", 1, 115200},
            {"Q580", 1, 9600},
        };
        if (full) {
            cases.push_back({"K410", 0, 9600});
            cases.push_back({"Q580", 0, 9600});
        }
        for (const Case& c : cases) runCase(libs, c, work);
        std::printf("\nA download sends each block under a 50 ms receive time-out, so at line rates where one\n"
                    "block's exchange takes longer (9600 baud: 276 ms) the emulator's reply comes too late.\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transfer_bench: %s\n", e.what());
        fs::remove_all(work);
        return 1;
    }
    fs::remove_all(work);
    return 0;
}
