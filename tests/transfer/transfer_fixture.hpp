// What the download and upload tests share: a transfer object of one model
// with the recording link table installed, a message recorder, a scratch
// folder for PC files and a progress cell, plus patterned file contents.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "fake_link.hpp"
#include "ferrix.h"
#include "trans.hpp"

namespace fake {

// Bytes that differ from block to block, so a misplaced block shows.
inline std::vector<uint8_t> pattern(size_t size, uint8_t salt, unsigned step) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(salt + i * step + (i >> 8));
    return b;
}

class TransferTest : public ::testing::Test {
protected:
    // A fresh object of the model, ready for link operations.
    void make(const char16_t* model) {
        ReleaseObj(obj);
        obj = GetTransObj(text(model));
        const LinkFunctionTable t = FakeLink::table();
        OnSetFunction(obj, &t);
    }
    void TearDown() override {
        ReleaseObj(obj);
        obj = nullptr;
    }
    ferrix::VelmorTrans* trans() { return reinterpret_cast<ferrix::VelmorTrans*>(obj); }

    FakeLink link;
    AlertRecorder alerts;
    TempDir dir;
    TransObject* obj = nullptr;
    int32_t progress = -7;  // never a value the transfers store
};

}  // namespace fake
