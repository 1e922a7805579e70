// What a benchmark process measures about itself, and how it reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KelvorBench {

// User plus system CPU time of the whole process (all its threads).
double ProcessCpuSeconds();
// Resident memory of the process.
uint64_t ResidentBytes();
// The p-th percentile (0-100) of values, nearest rank; 0 when empty.
double Percentile(std::vector<double> values, double p);

// Prints one line for the orchestrating process and flushes it.
void Report(const std::string &line);
// Prints "fail REASON" and returns the exit status of a failed run.
int Fail(const std::string &reason);

} // namespace KelvorBench
