#include "BitStream.h"
#include "KelString.h"
#include "StringCompressor.h"
#include "StringTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace Kelvor;

namespace {

const int THREADS = 4;

// Every round, all threads hold copies of one record and make them private
// at the same moment, while the others let go of theirs. A clone must copy the
// text before it drops its reference: dropped first, the last holder would
// take the record as its own and append to it (or free it) while the clone
// is still copying.
TEST(KelStringThreads, ClonesRaceReleasesOfTheSameRecord) {
    const std::string original(4000, 'k'); // a heap-backed record
    std::atomic<int> failures{0};
    for (int round = 0; round < 300; ++round) {
        std::vector<KelString> copies;
        {
            KelString shared = KelString::NonVariadic(original.c_str());
            for (int t = 0; t < THREADS; ++t) copies.push_back(shared);
        } // only the threads' copies remain
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                KelString &mine = copies[static_cast<size_t>(t)];
                const std::string suffix(static_cast<size_t>(200 + t), static_cast<char>('0' + t));
                ready.fetch_add(1);
                while (ready.load() < THREADS) std::this_thread::yield();
                mine += suffix.c_str();
                if (std::string(mine.C_String()) != original + suffix) failures.fetch_add(1);
                mine.Clear();
            });
        }
        for (std::thread &thread : threads) thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// References taken and dropped on several threads while others compress:
// whoever holds a reference always finds a working compressor and table.
TEST(StringSingletonThreads, ReferencesFromSeveralThreads) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 300; ++i) {
                StringCompressor::AddReference();
                StringTable::AddReference();
                KelString text("thread %d message %d", t, i);
                BitStream bs;
                bs.WriteCompressed(text);
                StringTable::Instance()->EncodeString(text.C_String(), 64, &bs);
                KelString read;
                char fromTable[64];
                if (!bs.ReadCompressed(read) || read != text) failures.fetch_add(1);
                if (!StringTable::Instance()->DecodeString(fromTable, sizeof(fromTable), &bs) || text != fromTable)
                    failures.fetch_add(1);
                StringTable::RemoveReference();
                StringCompressor::RemoveReference();
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_NE(StringCompressor::Instance(), nullptr);
}

} // namespace
