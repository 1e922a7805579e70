/*
 * Takes CPU and memory figures from the operating system, ranks samples and writes result lines to
 * standard output. Nothing is kept between calls, so a caller measures an interval by subtracting
 * two CPU readings.
 */
#include "ProcessFigures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace KelvorBench {

double ProcessCpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

uint64_t ResidentBytes() {
    FILE *file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(file, "%llu %llu", &size, &resident);
    std::fclose(file);
    // The file counts in pages, hence the factor; an unreadable file gives 0.
    return read == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    // Three values at p = 50 give rank 2, index 1; p = 0 gives rank 0, held at index 0.
    const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    const size_t index = std::min(values.size() - 1, rank == 0 ? 0 : rank - 1);
    // Reorders only the by-value copy.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

void Report(const std::string &line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int Fail(const std::string &reason) {
    Report("fail " + reason);
    return 1;
}

} // namespace KelvorBench
