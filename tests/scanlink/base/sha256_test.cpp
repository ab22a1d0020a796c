// SHA-256 of bytes and of files against the standard test vectors; a file
// larger than one read chunk, and sizes around the chunk's edge, give the
// same digest as the bytes themselves.
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using scanlink::sha256File;
using scanlink::sha256Hex;

// Checks digests on two routes, from memory with sha256Hex and from disk with sha256File. The
// fixture gives a file test its own folder, where it writes its input and then hashes it by path.
// The known answers in kVectors serve both routes, while the chunk-edge test takes sha256Hex as
// its reference and so leans on the vector test.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / (std::string("sha256_test_") + info->name());
        // The folder's name is the same in every run, so files left by a run that ended before
        // TearDown are cleared first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        // The stream is closed, and so flushed, when write returns; the caller can hash the path
        // at once.
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // "v3": built by appending (g++ 12's -Wrestrict misjudges "v" + to_string at -O3).
    static std::string numbered(const char* prefix, size_t n) {
        std::string name = prefix;
        name += std::to_string(n);
        return name;
    }

    fs::path dir_;
};

struct Vector {
    std::string input;
    const char* digest;
};

// The 56-byte input leaves no room in its 64-byte block for the padding's 9 bytes, so it takes a
// second block.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    // One million 'a': many read chunks.
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, BytesGiveTheStandardVectors) {
    for (const Vector& v : kVectors)
        EXPECT_EQ(sha256Hex(v.input.data(), v.input.size()), v.digest) << v.input.size() << " bytes";
}

using Sha256File = TempDir;

TEST_F(Sha256File, FilesGiveTheStandardVectors) {
    int n = 0;
    for (const Vector& v : kVectors) {
        // Starting from a non-empty text shows that success clears the error.
        std::string error = "stale";
        EXPECT_EQ(sha256File(write(numbered("v", n++), v.input), error), v.digest) << v.input.size();
        EXPECT_EQ(error, "");
    }
}

TEST_F(Sha256File, SizesAroundTheReadChunkMatchTheBytes) {
    for (size_t size : {size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 17}}) {
        std::string bytes(size, '\0');
        // Without i / 7 the pattern would repeat every 256 bytes and all full chunks would be
        // equal. With it, byte 0 is 0 but byte 65536 is 146 (9362 & 0xff), so a chunk repeated or
        // out of order changes the digest.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        std::string error;
        const std::string fromFile = sha256File(write(numbered("s", size), bytes), error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(fromFile, sha256Hex(bytes.data(), bytes.size())) << size;
        EXPECT_TRUE(scanlink::isSha256Hex(fromFile));
    }
}

TEST_F(Sha256File, AMissingFileGivesNoDigestAndAReason) {
    std::string error;
    EXPECT_EQ(sha256File(dir_ / "absent.bin", error), "");
    EXPECT_FALSE(error.empty());
    // A folder is no file to read.
    error.clear();
    // On Linux a folder can open for reading and fail only at the read, a different path from the
    // absent file's.
    EXPECT_EQ(sha256File(dir_, error), "");
    EXPECT_FALSE(error.empty());
}

TEST(Sha256Form, OnlySixtyFourLowercaseHexDigits) {
    EXPECT_TRUE(scanlink::isSha256Hex(std::string(64, 'a')));
    EXPECT_TRUE(scanlink::isSha256Hex(std::string(63, '0') + "f"));
    EXPECT_FALSE(scanlink::isSha256Hex(std::string(63, 'a')));
    EXPECT_FALSE(scanlink::isSha256Hex(std::string(65, 'a')));
    EXPECT_FALSE(scanlink::isSha256Hex(std::string(63, 'a') + "A"));
    // 'g' is the first letter past the hex digits.
    EXPECT_FALSE(scanlink::isSha256Hex(std::string(63, 'a') + "g"));
}

} // namespace
