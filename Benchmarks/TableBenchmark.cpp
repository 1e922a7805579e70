// Tables and statistics histories: sorting and filtering a table of 100,000
// rows, and a history of 1,000 series taking samples and answering queries.
#include "DS_Table.h"
#include "StatisticsHistory.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace DataStructures;

namespace {

// Times sorting and filtering on one generated table, and appending and querying on statistics
// histories. The table is built on first use and shared read-only by the benchmarks that need it,
// so they work on identical rows. Each history benchmark fills its own history before its timed
// loop starts.
const unsigned int ROWS = 100000;

// A number, a text and a second number per row; a tenth of the numbers empty.
const Table &BigTable() {
    // Filled by the first call only; later calls find rows and return the same table. The fixed
    // seed below gives the same contents in every run.
    static Table table;
    if (table.GetRowCount() == 0) {
        table.AddColumn("score", COLUMN_NUMERIC);
        table.AddColumn("name", COLUMN_STRING);
        table.AddColumn("level", COLUMN_NUMERIC);
        uint32_t state = 12345;
        for (unsigned int i = 0; i < ROWS; ++i) {
            state = state * 1103515245u + 12345u;
            Row *row = table.AddRow(i);
            // The upper 16 bits reduced modulo 1000 give scores from 0 to 999. The name comes from
            // the same state modulo 5000, so the rows left without a score are exactly those whose
            // player number ends in 0.
            if (state % 10 != 0) row->cells[0]->Set(static_cast<int>(state >> 16) % 1000);
            const std::string name = "player" + std::to_string(state % 5000);
            row->cells[1]->Set(name.c_str());
            // Levels run from 0 to 49, 2,000 rows each, so 20,000 rows lie below the level 10 used
            // in BM_FilterRows.
            row->cells[2]->Set(static_cast<int>(i % 50));
        }
    }
    return table;
}

void BM_SortRows(benchmark::State &state) {
    const Table &table = BigTable();
    std::vector<Row *> out(table.GetRowCount());
    // The benchmark's argument says how many of these keys apply. With at most 1,000 different
    // scores in 100,000 rows ties are plentiful, so the second key has real work to do.
    const SortQuery keys[2] = {{0, SORT_DESCENDING}, {1, SORT_ASCENDING}};
    for (auto _ : state) {
        table.SortTable(keys, static_cast<unsigned int>(state.range(0)), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * table.GetRowCount());
}
BENCHMARK(BM_SortRows)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_FilterRows(benchmark::State &state) {
    const Table &table = BigTable();
    Cell threshold, level;
    threshold.Set(500);
    level.Set(10);
    const FilterQuery filters[2] = {FilterQuery(0u, &threshold, FILTER_GREATER), FilterQuery(2u, &level, FILTER_LESS)};
    for (auto _ : state) {
        // A new result for each iteration, so no query adds to the rows of the one before.
        // Building and destroying it is part of the time measured.
        Table result;
        table.QueryTable(nullptr, 0, filters, 2, nullptr, 0, &result);
        benchmark::DoNotOptimize(result.GetRowCount());
    }
    state.SetItemsProcessed(state.iterations() * table.GetRowCount());
}
BENCHMARK(BM_FilterRows)->Unit(benchmark::kMillisecond);

const unsigned int SERIES = 1000;

// 1,000 objects, one series each; samples a millisecond apart, culled to a
// one-second window every second as time moves on.
void BM_HistoryAppends(benchmark::State &state) {
    Kelvor::StatisticsHistory history;
    history.SetDefaultTimeToTrack(1000);
    for (uint64_t id = 0; id < SERIES; ++id) history.AddObject(Kelvor::TrackedObjectData(id, 0, nullptr));
    const Kelvor::KelString key("KV_lastPing");
    Kelvor::Time now = 1;
    for (auto _ : state) {
        for (unsigned int i = 0; i < SERIES; ++i) history.AddValueByIndex(i, key, static_cast<double>(i), now, false);
        // True at 1000, 2000 and so on, which adds 1,000 queries for every million appends. The
        // queries are timed but not counted as items.
        if (now % 1000 == 0) {
            Kelvor::TimeAndValueQueue *series = nullptr;
            for (uint64_t id = 0; id < SERIES; ++id) history.GetHistoryForKey(id, key, &series, now);
        }
        ++now;
    }
    state.SetItemsProcessed(state.iterations() * SERIES);
}
BENCHMARK(BM_HistoryAppends);

// Queries of one series among 1,000, each holding a window of 1,000 samples.
void BM_HistoryQueries(benchmark::State &state) {
    Kelvor::StatisticsHistory history;
    const Kelvor::KelString key("KV_ACTUAL_BYTES_SENT");
    for (uint64_t id = 0; id < SERIES; ++id) {
        history.AddObject(Kelvor::TrackedObjectData(id, 0, nullptr));
        for (Kelvor::Time t = 0; t < 1000; ++t) history.AddValueByObjectID(id, key, static_cast<double>(t % 97), t, false);
    }
    uint64_t id = 0;
    double sum = 0;
    for (auto _ : state) {
        Kelvor::TimeAndValueQueue *series = nullptr;
        // 999 is the time of the newest sample, so the query is made as of the end of the recorded
        // data.
        history.GetHistoryForKey(id, key, &series, 999);
        sum += series->GetRecentAverage() + series->GetRecentHighest();
        // Moves to another series each time and wraps from 999 to 0, so that successive queries do
        // not keep hitting the same one.
        id = (id + 1) % SERIES;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryQueries);

} // namespace

BENCHMARK_MAIN();
