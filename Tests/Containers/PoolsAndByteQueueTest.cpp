// MemoryPool page keeping, BytePool size classes, and ByteQueue against a
// model of its ring (contents, offsets and growth points).
#include "DS_BytePool.h"
#include "DS_ByteQueue.h"
#include "DS_MemoryPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

using DataStructures::BytePool;
using DataStructures::ByteQueue;
using DataStructures::MemoryPool;

namespace {

// ------------------------------------------------------------------ MemoryPool

typedef MemoryPool<int> IntPool;

// A pool with four blocks per page.
void FourBlocksPerPage(IntPool &pool) {
    // The size is given in bytes and counted in MemoryWithPage, the unit a block takes up in a
    // page, not in plain ints.
    pool.SetPageSize(static_cast<int>(4 * sizeof(IntPool::MemoryWithPage)));
    ASSERT_EQ(pool.BlocksPerPage(), 4);
}

// A page counts as unavailable while all its blocks are out. Four allocations fill the single
// page, and the releases make it available again, but it isn't freed although wholly unused.
TEST(MemoryPool, ReleasingEveryBlockOfTheOnlyPageKeepsIt) {
    IntPool pool;
    FourBlocksPerPage(pool);
    std::vector<int *> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(pool.Allocate(_FILE_AND_LINE_));
    EXPECT_EQ(pool.GetAvailablePagesSize(), 0);
    EXPECT_EQ(pool.GetUnavailablePagesSize(), 1);
    EXPECT_EQ(std::set<int *>(blocks.begin(), blocks.end()).size(), 4u);
    for (int *b : blocks) pool.Release(b, _FILE_AND_LINE_);
    EXPECT_EQ(pool.GetAvailablePagesSize(), 1);
    EXPECT_EQ(pool.GetUnavailablePagesSize(), 0);
    // The kept page serves the next allocation.
    int *again = pool.Allocate(_FILE_AND_LINE_);
    EXPECT_NE(std::find(blocks.begin(), blocks.end(), again), blocks.end());
    pool.Release(again, _FILE_AND_LINE_);
}

TEST(MemoryPool, WhollyFreePagesGoBackOnlyBeyondThreeAvailable) {
    IntPool pool;
    FourBlocksPerPage(pool);
    std::vector<int *> blocks;
    // Sixteen blocks fill four pages, and blocks[i] lies in page i / 4, which the index sums below
    // rely on. Each block also stores its number, to be checked after page 0 has been given back.
    for (int i = 0; i < 16; ++i) {
        blocks.push_back(pool.Allocate(_FILE_AND_LINE_));
        *blocks.back() = i;
    }
    ASSERT_EQ(pool.GetUnavailablePagesSize(), 4);
    // Blocks come page by page: one block back from every page makes all four available.
    for (int page = 0; page < 4; ++page) pool.Release(blocks[page * 4], _FILE_AND_LINE_);
    EXPECT_EQ(pool.GetAvailablePagesSize(), 4);
    // The last of these releases leaves page 0 unused while four pages are available, so it is
    // given back and three remain.
    for (int i = 1; i < 4; ++i) pool.Release(blocks[i], _FILE_AND_LINE_); // page 0 wholly free
    EXPECT_EQ(pool.GetAvailablePagesSize(), 3);
    // Page 1 becomes unused in the same way, but with three pages available it is kept.
    for (int i = 5; i < 8; ++i) pool.Release(blocks[i], _FILE_AND_LINE_); // page 1 wholly free, 3 available
    EXPECT_EQ(pool.GetAvailablePagesSize(), 3);
    for (int i = 8; i < 16; ++i)
        if (i % 4 != 0) {
            EXPECT_EQ(*blocks[i], i) << "blocks of other pages are untouched";
            pool.Release(blocks[i], _FILE_AND_LINE_);
        }
    EXPECT_EQ(pool.GetAvailablePagesSize(), 3);
    EXPECT_EQ(pool.GetUnavailablePagesSize(), 0);
}

struct LargeRecord {
    unsigned char bytes[1000];
};

TEST(MemoryPool, RecordLargerThanThePageGetsAPageOfItsOwn) {
    MemoryPool<LargeRecord> pool;
    // A page of 100 bytes can't hold a record of 1000, so the pool gives each page one block
    // instead of none.
    pool.SetPageSize(100);
    EXPECT_EQ(pool.BlocksPerPage(), 1);
    std::vector<LargeRecord *> records;
    for (int i = 0; i < 6; ++i) {
        LargeRecord *r = pool.Allocate(_FILE_AND_LINE_);
        ASSERT_NE(r, nullptr);
        // Every record is filled with its own number and its last byte is read again before
        // release, so overlapping records would show.
        std::memset(r->bytes, i, sizeof(r->bytes));
        records.push_back(r);
    }
    EXPECT_EQ(pool.GetUnavailablePagesSize(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(records[static_cast<size_t>(i)]->bytes[999], i);
        pool.Release(records[static_cast<size_t>(i)], _FILE_AND_LINE_);
    }
    // Single-block pages are wholly free as soon as they are available again;
    // the pool keeps three of them, not all.
    EXPECT_EQ(pool.GetAvailablePagesSize(), 3);
    EXPECT_EQ(pool.GetUnavailablePagesSize(), 0);
}

TEST(MemoryPool, RandomUseNeverHandsOutABlockTwice) {
    IntPool pool;
    FourBlocksPerPage(pool);
    std::mt19937 random(41);
    // The vector offers a random block to release, the set shows whether an address is already in
    // use. A released address may come back, so it leaves the set first.
    std::vector<int *> held;
    std::set<int *> live;
    for (int step = 0; step < 20000; ++step) {
        if (held.empty() || random() % 2) {
            int *b = pool.Allocate(_FILE_AND_LINE_);
            ASSERT_TRUE(live.insert(b).second);
            *b = step;
            held.push_back(b);
        } else {
            const size_t at = random() % held.size();
            live.erase(held[at]);
            pool.Release(held[at], _FILE_AND_LINE_);
            held[at] = held.back();
            held.pop_back();
        }
    }
    for (int *b : held) pool.Release(b, _FILE_AND_LINE_);
    EXPECT_LE(pool.GetAvailablePagesSize(), 3);
}

// ------------------------------------------------------------------ BytePool

TEST(BytePool, SizeClassesAndTags) {
    BytePool pool;
    // The sizes sit on both sides of each limit: 127 bytes still get tag 0, 128 get tag 1, and the
    // cases from 8192 up get 255.
    struct Case {
        int bytes;
        unsigned char tag;
    } cases[] = {{0, 0},    {127, 0},  {128, 1},  {511, 1},    {512, 2},
                 {2047, 2}, {2048, 3}, {8191, 3}, {8192, 255}, {20000, 255}};
    std::vector<unsigned char *> blocks;
    for (const Case &c : cases) {
        unsigned char *p = pool.Allocate(c.bytes, _FILE_AND_LINE_);
        ASSERT_NE(p, nullptr);
        // The tag is the byte just before the returned pointer, so a request of 127 bytes takes
        // 128 with it.
        EXPECT_EQ(p[-1], c.tag) << c.bytes << " bytes";
        std::memset(p, 0xAB, static_cast<size_t>(c.bytes)); // the whole request is usable
        blocks.push_back(p);
    }
    for (unsigned char *p : blocks) pool.Release(p, _FILE_AND_LINE_);
    pool.Release(nullptr, _FILE_AND_LINE_);
}

// ------------------------------------------------------------------ ByteQueue

// The ring as its rules describe it: allocated length, offsets, contents.
struct RingModel {
    // Equal offsets mean an empty ring, so a completely full one would look empty. Therefore one
    // byte of the allocation stays unused.
    unsigned int length = 0, read = 0, write = 0;
    std::deque<char> bytes;

    unsigned int Held() const { return static_cast<unsigned int>(bytes.size()); }

    void Write(const std::string &in) {
        const unsigned int n = static_cast<unsigned int>(in.size());
        // A length of 0 is tested first because 0 - 0 - 1 wraps to a huge unsigned number and
        // would look like plenty of room. Even an empty write therefore allocates storage on first
        // use.
        if (length == 0 || n > length - Held() - 1) {
            // The ring grows by the request, the old length and one more, and by at least 256: 10
            // bytes into no storage give 256, and one more byte into a full 256 adds 1 + 256 + 1 =
            // 258.
            unsigned int extra = n + length + 1;
            if (extra < 256) extra = 256;
            length += extra;
            // When the contents wrap, the piece at the start of the storage moves behind the old
            // end, so write becomes read plus the bytes held. With old length 601, read 590 and
            // write 255, 266 bytes are held and write becomes 856. This must come before the new
            // bytes are added, or Held would count them too.
            if (write < read) write = write <= extra ? read + Held() : write - extra;
        }
        bytes.insert(bytes.end(), in.begin(), in.end());
        write = (write + n) % length;
    }
    // The count must not exceed the bytes held, and the ring needs storage, since the length is
    // the divisor.
    void Advance(unsigned int n) {
        bytes.erase(bytes.begin(), bytes.begin() + n);
        read = (read + n) % length;
    }
    // Counts the unread bytes that lie in one piece from the read offset. Wrapped contents are cut
    // at the end of the storage: length 601 and read 590 give 11.
    unsigned int Contiguous() const { return write >= read ? write - read : length - read; }
};

// Every char value can occur, zero included, so a queue that treated its input as text would fail.
std::string RandomBytes(std::mt19937 &random, unsigned int n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(random());
    return s;
}

TEST(ByteQueue, GrowthPoints) {
    ByteQueue queue;
    const std::string ten(10, 'x');
    queue.WriteBytes(ten.data(), 10, _FILE_AND_LINE_);
    EXPECT_EQ(queue.GetAllocatedLength(), 256u);
    const std::string more(245, 'y');
    queue.WriteBytes(more.data(), 245, _FILE_AND_LINE_);
    EXPECT_EQ(queue.GetBytesWritten(), 255u);
    EXPECT_EQ(queue.GetAllocatedLength(), 256u) << "255 bytes fit: one byte stays unused";
    queue.WriteBytes("z", 1, _FILE_AND_LINE_);
    EXPECT_EQ(queue.GetAllocatedLength(), 256u + 258u);
    EXPECT_EQ(queue.GetBytesWritten(), 256u);

    char out[300];
    // A read of more than is held succeeds and delivers what there is, here 256 bytes.
    ASSERT_TRUE(queue.ReadBytes(out, 300, true));
    EXPECT_EQ(queue.GetBytesWritten(), 256u) << "a peek leaves the read offset";
    EXPECT_EQ(std::string(out, 10), ten);
    EXPECT_EQ(out[255], 'z');
}

TEST(ByteQueue, MatchesRingModelOverRandomOperations) {
    std::mt19937 random(43);
    ByteQueue queue;
    RingModel model;
    std::vector<char> out(4096);
    for (int step = 0; step < 20000; ++step) {
        switch (random() % 6) {
        case 0:
        case 1: {
            const unsigned int n = random() % 8 == 0 ? random() % 1500 : random() % 60;
            const std::string in = RandomBytes(random, n);
            ASSERT_TRUE(queue.WriteBytes(in.data(), n, _FILE_AND_LINE_));
            model.Write(in);
            break;
        }
        case 2:
        case 3: {
            const unsigned int wanted = random() % 200;
            const bool peek = random() % 3 == 0;
            const unsigned int n = std::min(wanted, model.Held());
            // A read returns false when nothing is copied, whether the queue is empty or 0 bytes
            // were asked for.
            ASSERT_EQ(queue.ReadBytes(out.data(), wanted, peek), n > 0);
            for (unsigned int i = 0; i < n; ++i) ASSERT_EQ(out[i], model.bytes[i]);
            if (!peek && n > 0) model.Advance(n);
            break;
        }
        case 4: {
            unsigned int n = 0;
            const char *p = queue.PeekContiguousBytes(&n);
            ASSERT_EQ(n, model.Contiguous());
            for (unsigned int i = 0; i < n; ++i) ASSERT_EQ(p[i], model.bytes[i]);
            if (n > 0 && random() % 2) {
                const unsigned int consumed = 1 + random() % n;
                queue.IncrementReadOffset(consumed);
                model.Advance(consumed);
            }
            break;
        }
        case 5:
            if (random() % 100 == 0) {
                queue.Clear(_FILE_AND_LINE_);
                model = RingModel();
            }
            break;
        }
        ASSERT_EQ(queue.GetBytesWritten(), model.Held()) << "step " << step;
        ASSERT_EQ(queue.GetAllocatedLength(), model.length) << "step " << step;
    }
}

TEST(ByteQueue, GrowingAWrappedRingKeepsTheBytesInOrder) {
    // The wrapped-around start of the contents moves behind the old end.
    for (unsigned int wrapped : {10u, 300u}) {
        ByteQueue queue;
        std::mt19937 random(wrapped);
        std::deque<char> model;
        const std::string first = RandomBytes(random, 600);
        queue.WriteBytes(first.data(), 600, _FILE_AND_LINE_);
        ASSERT_EQ(queue.GetAllocatedLength(), 601u);
        model.insert(model.end(), first.begin(), first.end());
        std::vector<char> sink(600);
        // Reading 590 of 600 bytes leaves 10 near the end of the 601 places, so the next write of
        // 256 or 546 bytes fits but runs past the end to the start.
        queue.ReadBytes(sink.data(), 590, false);
        model.erase(model.begin(), model.begin() + 590);
        const std::string second = RandomBytes(random, 256 + wrapped - 10); // wraps round the end
        queue.WriteBytes(second.data(), static_cast<unsigned int>(second.size()), _FILE_AND_LINE_);
        model.insert(model.end(), second.begin(), second.end());
        ASSERT_EQ(queue.GetAllocatedLength(), 601u);
        unsigned int contiguous = 0;
        queue.PeekContiguousBytes(&contiguous);
        ASSERT_LT(contiguous, queue.GetBytesWritten()) << "the contents wrap";
        const std::string third = RandomBytes(random, 900); // forces growth of a wrapped ring
        queue.WriteBytes(third.data(), 900, _FILE_AND_LINE_);
        // The growth is 900 + 601 + 1 = 1502 bytes, by the same rule as in RingModel.
        ASSERT_EQ(queue.GetAllocatedLength(), 601u + 1502u);
        model.insert(model.end(), third.begin(), third.end());
        std::vector<char> all(model.size());
        ASSERT_TRUE(queue.ReadBytes(all.data(), static_cast<unsigned int>(all.size()), false));
        EXPECT_TRUE(std::equal(all.begin(), all.end(), model.begin())) << wrapped;
        EXPECT_EQ(queue.GetBytesWritten(), 0u);
    }
}

TEST(ByteQueue, ReadOffsetMovesStayWithinTheRing) {
    ByteQueue queue;
    // No storage: nothing to move (and no division by a zero length).
    queue.IncrementReadOffset(5);
    queue.DecrementReadOffset(5);
    EXPECT_EQ(queue.GetBytesWritten(), 0u);
    char out[8];
    EXPECT_FALSE(queue.ReadBytes(out, 8, false));
    unsigned int n = 99;
    queue.PeekContiguousBytes(&n);
    EXPECT_EQ(n, 0u);

    queue.WriteBytes("abcde", 5, _FILE_AND_LINE_);
    queue.IncrementReadOffset(10); // more than held: everything is read
    EXPECT_EQ(queue.GetBytesWritten(), 0u);
    // Read bytes stay in the ring until overwritten, so moving back makes c, d and e readable
    // again.
    queue.DecrementReadOffset(3); // the last three bytes are unread again
    ASSERT_EQ(queue.GetBytesWritten(), 3u);
    ASSERT_TRUE(queue.ReadBytes(out, 8, false));
    EXPECT_EQ(std::string(out, 3), "cde");
    // A ring of 256 can hold 255 unread bytes, so the offset moves back no further. Just the count
    // is checked, because most of those bytes were never written.
    queue.DecrementReadOffset(1000); // at most the room of the ring
    EXPECT_EQ(queue.GetBytesWritten(), 255u);
}

TEST(ByteQueue, PrintListsSignedBytes) {
    ByteQueue queue;
    const char bytes[] = {1, -1, 100};
    queue.WriteBytes(bytes, 3, _FILE_AND_LINE_);
    testing::internal::CaptureStdout();
    queue.Print();
    // Each number is followed by a space, the last one too.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1 -1 100 \n");
}

} // namespace
