// The checks made before a scanner changes that need no device: the size of
// a PC file against its row's region.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "device/guards.hpp"
#include "scan_models.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A folder of its own for one test, removed with it.
class FitsRegion : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("fits-region-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string write(const std::string& name, const Bytes& bytes) const {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    fs::path dir_;
};

// The size check alone, as any host calls it: the boundary of each kind of
// row, and a file that is not there.
TEST_F(FitsRegion, AFileUpToItsRegionPassesAndOneByteMoreIsRefused) {
    const auto& q580 = *scan::models::findModel("Q580");
    const auto& k410 = *scan::models::findModel("K410");
    const struct {
        const scan::models::Model* model;
        int index;
        size_t size;
        bool fits;
    } cases[] = {
        {&q580, 0, 0x3A000, true}, {&q580, 0, 0x3A001, false}, {&q580, 4, 2048, true},
        {&q580, 4, 2049, false},   {&k410, 0, 0x14000, true},  {&k410, 0, 0x14001, false},
        {&q580, 1, 0, true},
    };
    for (const auto& c : cases) {
        const std::string file = write(std::to_string(c.size) + ".bin", Bytes(c.size, 0x5A));
        if (c.fits) {
            EXPECT_NO_THROW(scanlink::checkFitsRegion(*c.model, c.index, file)) << c.size;
        } else {
            EXPECT_THROW(scanlink::checkFitsRegion(*c.model, c.index, file), scanlink::UsageError) << c.size;
        }
    }
    EXPECT_THROW(scanlink::checkFitsRegion(q580, 1, (dir_ / "missing").string()), scanlink::UsageError);
}

}  // namespace
