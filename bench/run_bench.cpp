// Many scanners at once: a program download through `scanlink run` on 8
// emulators in parallel (each at a simulated 115200 baud) against the same
// download on one emulator alone, measured side by side in one run, and the
// CPU time the host's processes (scanlink and its workers) used; and the
// parallel run with the history kept (every step recorded by the parent)
// against the same run without it, three of each, alternately. Prints
// figures only. A download that needed a retry is counted apart.
//
//   run_bench            8 scanners (a minute or two)
//   run_bench N          N scanners
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "scan_models.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using bench::spawn;

constexpr int kHistoryRounds = 3;  // runs with the history kept, and as many without

struct Outcome {
    std::vector<double> downloads;  // seconds of each port's program download
    double wall = 0;
    double cpu = 0;                 // user + system of scanlink and its workers
    bool ok = false;
    int retried = 0;                // downloads that needed more than one try
};

// `history`: the history file to keep, or empty for none.
Outcome runJob(const fs::path& dir, const fs::path& job, const std::string& pattern, const fs::path& history = {}) {
    Outcome o;
    std::vector<std::string> words = {bench::program("scanlink"), "run", job.string(), "--port",
                                      pattern, "--json"};
    if (history.empty()) {
        words.push_back("--no-history");
    } else {
        words.push_back("--history");
        words.push_back(history.string());
    }
    const bench::JobRun run = bench::runJobLines(words, dir / "run.out", [&](const json& j) {
        for (const json& st : j["steps"])
            if (st.value("step", "") == "write Q580.EXE") {
                // A retried download's time includes its back-off: counted
                // apart, and left out of the figures.
                if (st.value("result", "") == "ok" && st.value("tries", 0) == 1)
                    o.downloads.push_back(st.value("seconds", 0.0));
                else if (st.value("result", "") == "ok")
                    ++o.retried;
            }
    });
    o.wall = run.wall;
    o.cpu = run.cpu;
    o.ok = run.ok;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    const bench::ScratchDir scratch("run-bench");
    if (!scratch.ok()) return 1;
    const fs::path dir = scratch.path();

    // A program file that fills most of the Q580's program region.
    const size_t programSize = 200 * 1024;
    bench::writeQ580Program(dir / "program.bin", programSize);
    std::ofstream(dir / "job.toml") << "model = \"Q580\"\n[[write]]\nindex = 0\nfile = \"program.bin\"\n";

    bench::Emulators emulators(dir);
    emulators.start("alone", "Q580", 115200);
    for (int i = 0; i < count; ++i) emulators.start("many" + std::to_string(i), "Q580", 115200);

    std::printf("program download through scanlink run (a %zu-byte file; the whole %u-byte region is sent), "
                "line at 115200 baud\n",
                programSize, scan::models::findModel("Q580")->files[0].regionSize);
    const Outcome one = runJob(dir, dir / "job.toml", (dir / "alone").string());
    const Outcome many = runJob(dir, dir / "job.toml", (dir / "many*").string());
    // With and without the history on devices that hold the program
    // already (the first parallel run found them empty), alternately, the
    // order swapped each round, so that a machine's drift falls on both.
    std::vector<Outcome> recorded, unrecorded;
    for (int round = 0; round < kHistoryRounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (round % 2 == 0))
                recorded.push_back(runJob(dir, dir / "job.toml", (dir / "many*").string(), dir / "history.sqlite3"));
            else
                unrecorded.push_back(runJob(dir, dir / "job.toml", (dir / "many*").string()));
        }
    }
    if (one.downloads.empty() || many.downloads.empty()) {
        std::printf("no download finished at the first try (alone: %zu, parallel: %zu)\n", one.downloads.size(),
                    many.downloads.size());
        return 1;
    }
    const double alone = one.downloads.front();
    const double slowest = *std::max_element(many.downloads.begin(), many.downloads.end());
    double mean = 0;
    for (double d : many.downloads) mean += d;
    mean /= static_cast<double>(many.downloads.size());
    std::printf("  1 scanner alone:          download %.2f s, run %.2f s, host CPU %.3f s = %.2f %% of one core\n",
                alone, one.wall, one.cpu, 100.0 * one.cpu / one.wall);
    std::printf("  %zu scanners in parallel:  download mean %.2f s, slowest %.2f s, run %.2f s, host CPU %.3f s = "
                "%.2f %% of one core\n",
                many.downloads.size(), mean, slowest, many.wall, many.cpu, 100.0 * many.cpu / many.wall);
    std::printf("  slowest parallel download / alone: %.4f (%+.2f %%; target within 3 %%)\n", slowest / alone,
                100.0 * (slowest / alone - 1.0));
    std::printf("  host CPU with %d scanners: %.2f %% of one core (target under 5 %%)\n", count,
                100.0 * many.cpu / many.wall);
    auto meanOf = [](const Outcome& o) {
        double sum = 0;
        for (double d : o.downloads) sum += d;
        return sum / static_cast<double>(o.downloads.size());
    };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    struct Side {
        double download = 0, wall = 0, cpu = 0;
        int retried = 0;
        bool ok = true;
    };
    auto sideOf = [&](const std::vector<Outcome>& runs) {
        std::vector<double> downloads, walls, cpus;
        Side s;
        for (const Outcome& o : runs) {
            if (!o.downloads.empty()) downloads.push_back(meanOf(o));
            walls.push_back(o.wall);
            cpus.push_back(o.cpu);
            s.retried += o.retried;
            s.ok = s.ok && o.ok;
        }
        s.download = median(downloads);
        s.wall = median(walls);
        s.cpu = median(cpus);
        return s;
    };
    const Side kept = sideOf(recorded), notKept = sideOf(unrecorded);
    for (const Side* s : {&kept, &notKept})
        std::printf("  %d scanners, history %s (median of %d runs):  download mean %.3f s, run %.3f s, host CPU "
                    "%.3f s (%d retried)\n",
                    count, s == &kept ? "kept" : "not kept", kHistoryRounds, s->download, s->wall, s->cpu,
                    s->retried);
    if (kept.download > 0 && notKept.download > 0)
        std::printf("  recording, side by side (with / without history): download mean %+.2f %%, run %+.2f %%, "
                    "host CPU %+.2f %%\n",
                    100.0 * (kept.download / notKept.download - 1.0), 100.0 * (kept.wall / notKept.wall - 1.0),
                    100.0 * (kept.cpu / notKept.cpu - 1.0));
    const int retried = many.retried + one.retried + kept.retried + notKept.retried;
    if (retried > 0)
        std::printf("  %d download(s) needed a retry and are left out: a block reply came later than the "
                    "library's 50 ms time-out (a busy machine delays the emulators)\n",
                    retried);
    if (!one.ok || !many.ok || !kept.ok || !notKept.ok) {
        std::printf("  a run failed\n");
        return 1;
    }
    return 0;
}
