/*
 * Checks the hash against a fixed value, against its own incremental form and against files with
 * the same bytes. The main rule under test is that input is hashed in blocks of 65536 bytes, with
 * each result seeding the next block and the total length seeding the first. Input that is missing
 * or empty gives 0 in every form tested.
 */
#include "SuperFastHash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace Kelvor;

namespace {

std::vector<char> Pattern(size_t length) {
    std::vector<char> bytes(length);
    // The factor 131 is odd, so the low byte takes all 256 values before the pattern repeats.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return bytes;
}

TEST(SuperFastHash, KnownValuesAndEmptyInput) {
    EXPECT_EQ(0xD2BE198Au, SuperFastHash("abc", 3));
    EXPECT_EQ(0u, SuperFastHash("", 0));
    EXPECT_EQ(0u, SuperFastHash(nullptr, 5));
    // The seed does not come through: without input the result is 0, not 123.
    EXPECT_EQ(0u, SuperFastHashIncremental("abc", 0, 123));
    EXPECT_EQ(0u, SuperFastHashIncremental("abc", -1, 123));
    EXPECT_EQ(0u, SuperFastHashIncremental(nullptr, 3, 123));
    EXPECT_EQ(SuperFastHash("abc", 3), SuperFastHashIncremental("abc", 3, 3)) << "the length seeds one short block";
}

TEST(SuperFastHash, LongInputsChainBlocksOf65536Bytes) {
    // Two full blocks and a rest of 5 bytes, so the chain covers a full block after another and a
    // short last one.
    const int length = 2 * 65536 + 5;
    const std::vector<char> data = Pattern(length);
    uint32_t chained = SuperFastHashIncremental(data.data(), 65536, length);
    chained = SuperFastHashIncremental(data.data() + 65536, 65536, chained);
    chained = SuperFastHashIncremental(data.data() + 2 * 65536, 5, chained);
    EXPECT_EQ(chained, SuperFastHash(data.data(), length));
    EXPECT_NE(SuperFastHashIncremental(data.data(), length, length), SuperFastHash(data.data(), length))
        << "one run over everything is not the block rule";

    // Exactly one block: no empty second round.
    EXPECT_EQ(SuperFastHashIncremental(data.data(), 65536, 65536), SuperFastHash(data.data(), 65536));
}

TEST(SuperFastHash, FilesHashLikeTheirBytes) {
    const std::string path = ::testing::TempDir() + "kelvor_superfasthash_test.bin";
    // More than one block: 65536 bytes and a rest of 4464. The file functions must therefore split
    // at the same place as the hash in memory.
    const std::vector<char> data = Pattern(70000);
    FILE *out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, out);
    ASSERT_EQ(data.size(), std::fwrite(data.data(), 1, data.size(), out));
    std::fclose(out);

    EXPECT_EQ(SuperFastHash(data.data(), static_cast<int>(data.size())), SuperFastHashFile(path.c_str()));
    FILE *in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, in);
    std::fseek(in, 1234, SEEK_SET); // hashing always starts from the beginning
    EXPECT_EQ(SuperFastHash(data.data(), static_cast<int>(data.size())), SuperFastHashFilePtr(in));
    std::fclose(in);
    std::remove(path.c_str());

    // The file has just been removed, so the path that worked above now fails to open.
    EXPECT_EQ(0u, SuperFastHashFile(path.c_str())) << "a missing file hashes as 0";
    EXPECT_EQ(0u, SuperFastHashFile(nullptr));
    EXPECT_EQ(0u, SuperFastHashFilePtr(nullptr));

    // A file that opens but holds no bytes gives the same 0 as empty memory.
    FILE *empty = std::tmpfile();
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0u, SuperFastHashFilePtr(empty));
    std::fclose(empty);
}

} // namespace
