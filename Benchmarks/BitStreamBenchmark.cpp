// BitStream: the encodings every message goes through. Each benchmark
// writes a batch of values and reads them back, so both directions count.
#include "BitStream.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

using namespace Kelvor;

namespace {

// This is the number of values per timed pass. The counters multiply it by the iteration count, so
// the write loop, the read loop and the reported rate must all use it.
const int BATCH = 256;

void BM_Integers(benchmark::State &state) {
    BitStream stream;
    uint64_t sum = 0;
    for (auto _ : state) {
        stream.Reset();
        // The unsigned multiplication wraps at 32 bits and spreads consecutive indexes over the
        // whole range: 1 gives 2654435761, 2 gives 1013904226.
        for (uint32_t i = 0; i < BATCH; ++i) stream.Write(i * 2654435761u);
        uint32_t value = 0;
        for (int i = 0; i < BATCH; ++i) {
            stream.Read(value);
            sum += value;
        }
    }
    // Using the sum keeps the compiler from dropping the reads as dead work.
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_Integers);

void BM_CompressedIntegers(benchmark::State &state) {
    BitStream stream;
    uint64_t sum = 0;
    for (auto _ : state) {
        stream.Reset();
        // These values are all small, 0 to 255 at this batch size, so their upper three bytes are
        // zero.
        for (uint32_t i = 0; i < BATCH; ++i) stream.WriteCompressed(i & 0x3FF);
        uint32_t value = 0;
        for (int i = 0; i < BATCH; ++i) {
            stream.ReadCompressed(value);
            sum += value;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_CompressedIntegers);

// Single bits, which leave every later value unaligned.
void BM_UnalignedBitsAndFloats(benchmark::State &state) {
    BitStream stream;
    float sum = 0;
    for (auto _ : state) {
        stream.Reset();
        for (int i = 0; i < BATCH; ++i) {
            stream.Write(i % 3 == 0);
            stream.Write(static_cast<float>(i) * 0.5f);
        }
        bool flag = false;
        float value = 0;
        for (int i = 0; i < BATCH; ++i) {
            stream.Read(flag);
            stream.Read(value);
            // Both results feed the sum, so neither read is dead: i = 3 has its flag set and adds
            // 1.5, i = 4 adds 0.
            sum += flag ? value : 0;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_UnalignedBitsAndFloats);

// Message payloads: byte blocks, aligned and one bit off.
void BM_Bytes(benchmark::State &state) {
    const unsigned int size = static_cast<unsigned int>(state.range(0));
    const bool offset = state.range(1) != 0;
    std::vector<char> in(size, 'k'), out(size);
    BitStream stream;
    for (auto _ : state) {
        stream.Reset();
        // The single bit pushes the whole block off its byte boundary. The reader has to take it
        // back first, or the payload comes out shifted.
        if (offset) stream.Write(true);
        stream.Write(in.data(), size);
        bool flag = false;
        if (offset) stream.Read(flag);
        stream.Read(out.data(), size);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}
// The first argument is the block size in bytes, the second turns the leading bit on.
BENCHMARK(BM_Bytes)->Args({32, 0})->Args({32, 1})->Args({1200, 0})->Args({1200, 1});

} // namespace
