// The side-by-side figures of one kelvor-bench run as an SVG picture: one
// panel of bars per figure (each of Kelvor's modes beside ENet, the target
// marked over the bar it applies to) and line panels for distributions
// (the ping-pong round trip by percentile). Scales are logarithmic, since a
// mode that waits for a timer and one that does not differ a hundredfold.
#pragma once

#include <string>
#include <vector>

namespace KelvorBench {

struct ChartBar {
    std::string label;
    double value = 0; // NaN or <= 0: no bar (not measured)
    int colour = 0;   // index into the chart's palette, the same per mode in every panel
};

// A target drawn as a short line across one bar.
struct ChartMark {
    size_t bar = 0;
    double value = 0;
};

struct ChartPanel {
    std::string title;
    std::string unit;
    bool higherIsBetter = false;
    std::vector<ChartBar> bars;
    std::vector<ChartMark> marks;
};

struct ChartSeries {
    std::string label;
    std::vector<double> values; // one per x label
    int colour = 0;
};

struct ChartLines {
    std::string title;
    std::string unit;
    std::vector<std::string> xLabels;
    std::vector<ChartSeries> series;
};

// Writes the picture; false when the file could not be written.
bool WriteChart(const std::string &path, const std::string &heading, const std::vector<std::string> &legend,
                const std::vector<ChartPanel> &panels, const std::vector<ChartLines> &lines);

} // namespace KelvorBench
