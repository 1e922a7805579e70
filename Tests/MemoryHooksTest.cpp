/*
 * Swaps the process-wide allocation hooks for counting or failing ones and checks that objects,
 * arrays and a standard container reach them. The hooks are plain function pointers with no room
 * for context, so the counting functions keep their tallies in file-level variables. The fixture
 * saves the current hooks and clears the tallies before a test, then puts the hooks back after it,
 * so a test may leave its own installed.
 */
#include "KelMemoryOverride.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int allocations = 0;
int frees = 0;
const char *lastFile = nullptr;
unsigned int lastLine = 0;

void *CountingMalloc(size_t size, const char *file, unsigned int line) {
    ++allocations;
    lastFile = file;
    lastLine = line;
    return std::malloc(size);
}

void CountingFree(void *p, const char *, unsigned int) {
    // A null pointer is released without being counted, so the tally covers real blocks and can be
    // compared with the allocations.
    if (p) ++frees;
    std::free(p);
}

void *FailingMalloc(size_t, const char *, unsigned int) { return nullptr; }

int outOfMemoryCalls = 0;
void CountOutOfMemory(const char *, const long) { ++outOfMemoryCalls; }

// The fixture does not reset these two counters, so tests compare them with each other or with a
// value taken beforehand.
struct Counted {
    explicit Counted(int v) : value(v) { ++constructed; }
    ~Counted() { ++destroyed; }
    int value;
    static int constructed;
    static int destroyed;
};
int Counted::constructed = 0;
int Counted::destroyed = 0;

class MemoryHooks : public ::testing::Test {
  protected:
    void SetUp() override {
        savedMalloc = GetMalloc_Ex();
        savedFree = GetFree_Ex();
        allocations = frees = outOfMemoryCalls = 0;
    }
    void TearDown() override {
        SetMalloc_Ex(savedMalloc);
        SetFree_Ex(savedFree);
        SetNotifyOutOfMemory(DefaultOutOfMemoryHandler);
    }
    KelMallocExFunction savedMalloc = nullptr;
    KelFreeExFunction savedFree = nullptr;
};

TEST_F(MemoryHooks, ObjectsAndArraysGoThroughTheHooksWithTheirPlace) {
    SetMalloc_Ex(CountingMalloc);
    SetFree_Ex(CountingFree);

    Counted *object = Kelvor::KelNew<Counted>(_FILE_AND_LINE_, 7);
    // Names the line directly above, where _FILE_AND_LINE_ is expanded; nothing may be inserted
    // between the two.
    const unsigned int expectedLine = __LINE__ - 1;
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->value, 7);
    EXPECT_EQ(lastLine, expectedLine);
    EXPECT_NE(std::strstr(lastFile, "MemoryHooksTest.cpp"), nullptr);
    Kelvor::KelDelete(object, _FILE_AND_LINE_);

    int *array = Kelvor::KelNewArray<int>(100, _FILE_AND_LINE_);
    ASSERT_NE(array, nullptr);
    for (int i = 0; i < 100; ++i) array[i] = i;
    Kelvor::KelDeleteArray(array, _FILE_AND_LINE_);

    EXPECT_EQ(allocations, 2);
    EXPECT_EQ(frees, 2);
    EXPECT_EQ(Counted::constructed, Counted::destroyed);
}

TEST_F(MemoryHooks, StandardContainersUseTheHooksThroughTheAllocator) {
    SetMalloc_Ex(CountingMalloc);
    SetFree_Ex(CountingFree);
    {
        std::vector<int, Kelvor::KelAllocator<int>> values;
        for (int i = 0; i < 1000; ++i) values.push_back(i);
        EXPECT_EQ(values[999], 999);
    }
    // Checked after the inner block has ended: until then the vector still holds its last buffer
    // and the two tallies would differ.
    EXPECT_GT(allocations, 0);
    EXPECT_EQ(allocations, frees);
}

TEST_F(MemoryHooks, FailedAllocationNotifiesAndYieldsNull) {
    SetMalloc_Ex(FailingMalloc);
    SetNotifyOutOfMemory(CountOutOfMemory);
    const int before = Counted::constructed;
    EXPECT_EQ(Kelvor::KelNew<Counted>(_FILE_AND_LINE_, 1), nullptr);
    EXPECT_EQ(Counted::constructed, before);
    // So many ints need more bytes than size_t can express; the call must still yield null and
    // raise the second notification.
    EXPECT_EQ(Kelvor::KelNewArray<int>(static_cast<size_t>(-1) / 2, _FILE_AND_LINE_), nullptr);
    EXPECT_EQ(outOfMemoryCalls, 2);
}

TEST_F(MemoryHooks, SettersAndGettersAgree) {
    EXPECT_EQ(GetMalloc(), _KelMalloc);
    SetMalloc_Ex(CountingMalloc);
    EXPECT_EQ(GetMalloc_Ex(), CountingMalloc);
    KelPageMapFunction map = nullptr, direct = nullptr;
    KelPageUnmapFunction unmap = nullptr;
    // The address of malloc is only a recognisable non-null value to read back.
    SetFixedHeapPageMapping(reinterpret_cast<KelPageMapFunction>(&std::malloc), nullptr, nullptr);
    GetFixedHeapPageMapping(&map, &direct, &unmap);
    EXPECT_EQ(map, reinterpret_cast<KelPageMapFunction>(&std::malloc));
    EXPECT_EQ(direct, nullptr);
    // TearDown does not restore the page mapping, so the test clears it itself.
    SetFixedHeapPageMapping(nullptr, nullptr, nullptr);
}

} // namespace
