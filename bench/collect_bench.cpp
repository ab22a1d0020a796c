// Collecting files from many scanners at once: a collect job (`[[read]]`
// of the program, 200 KB) through `scanlink run` on 16 emulators in
// parallel (each at a simulated 115200 baud) against the same job on one
// emulator alone, side by side in one run: each port's upload-and-store
// step, the run's wall time and the host's CPU time (scanlink and its
// workers), and that every copy is whole. Prints figures only; an upload
// that needed a retry is counted apart.
//
//   collect_bench        16 scanners (about a minute)
//   collect_bench N      N scanners
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
    std::vector<double> reads;  // seconds of each port's read step (upload, store, check)
    double wall = 0;
    double cpu = 0;
    bool ok = false;
    int retried = 0;
    size_t copies = 0;  // collected files whose bytes are the device's
};

std::vector<char> bytesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Outcome runJob(const fs::path& dir, const fs::path& job, const std::string& pattern, const std::vector<char>& device) {
    Outcome o;
    const bench::JobRun run = bench::runJobLines(
        {bench::program("scanlink"), "run", job.string(), "--port", pattern, "--json", "--no-history"}, dir / "run.out",
        [&](const json& j) {
            for (const json& st : j["steps"]) {
                if (st.value("step", "") != "read Q580.EXE" || st.value("result", "") != "ok") continue;
                if (st.value("tries", 0) == 1)
                    o.reads.push_back(st.value("seconds", 0.0));
                else
                    ++o.retried;
                if (bytesOf(dir / st.value("pc_file", "")) == device) ++o.copies;
            }
        });
    o.wall = run.wall;
    o.cpu = run.cpu;
    o.ok = run.ok;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 16;
    const bench::ScratchDir scratch("collect-bench");
    if (!scratch.ok()) return 1;
    const fs::path dir = scratch.path();

    const size_t programSize = 200 * 1024;
    bench::Emulators emulators(dir);
    std::vector<std::string> names = {"alone"};
    for (int i = 0; i < count; ++i) names.push_back("many" + std::to_string(i));
    // Each scanner holds the program already: written into its store.
    for (const std::string& name : names) {
        fs::create_directories(dir / (name + "-store"));
        bench::writeQ580Program(dir / (name + "-store") / "Q580.EXE", programSize);
        emulators.start(name, "Q580", 115200);
    }
    const std::vector<char> device = bytesOf(dir / "alone-store" / "Q580.EXE");
    std::ofstream(dir / "job.toml") << "model = \"Q580\"\n[[read]]\nindex = 0\ninto = \"c/{port}/{file}\"\n"
                                       "new-only = false\n";

    std::printf("collect through scanlink run: a %zu-byte program uploaded from each scanner, stored and read "
                "back; line at 115200 baud\n",
                programSize);
    const Outcome one = runJob(dir, dir / "job.toml", (dir / "alone").string(), device);
    const Outcome many = runJob(dir, dir / "job.toml", (dir / "many*").string(), device);
    if (one.reads.empty() || many.reads.empty()) {
        std::printf("no read finished at the first try (alone: %zu, parallel: %zu)\n", one.reads.size(),
                    many.reads.size());
        return 1;
    }
    const double alone = one.reads.front();
    const double slowest = *std::max_element(many.reads.begin(), many.reads.end());
    double mean = 0;
    for (double d : many.reads) mean += d;
    mean /= static_cast<double>(many.reads.size());
    std::printf("  1 scanner alone:          read %.2f s, run %.2f s, host CPU %.3f s = %.2f %% of one core\n", alone,
                one.wall, one.cpu, 100.0 * one.cpu / one.wall);
    std::printf("  %zu scanners in parallel: read mean %.2f s, slowest %.2f s, run %.2f s, host CPU %.3f s = %.2f %% "
                "of one core\n",
                many.reads.size(), mean, slowest, many.wall, many.cpu, 100.0 * many.cpu / many.wall);
    std::printf("  slowest parallel read / alone: %.4f (%+.2f %%); run %d scanners / 1: %.3f\n", slowest / alone,
                100.0 * (slowest / alone - 1.0), count, many.wall / one.wall);
    std::printf("  copies whole: %zu of %zu (alone %zu of 1)\n", many.copies, static_cast<size_t>(count), one.copies);
    if (many.retried + one.retried > 0)
        std::printf("  %d read(s) needed a retry and are left out of the figures\n", many.retried + one.retried);
    return one.ok && many.ok ? 0 : 1;
}
