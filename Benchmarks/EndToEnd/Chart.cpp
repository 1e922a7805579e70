/*
 * Draws the panels of a run into one SVG file, written front to back in a grid three panels wide.
 * WriteChart lays out the page and hands the top left corner of each cell to DrawBars or
 * DrawLines, which collect their values, let AxisFor pick a scale around them and place everything
 * through that axis. Nothing is kept between calls: the open file and the axis are passed down.
 * Zero, negative and non-finite values have no place on a logarithmic scale, so figures are
 * filtered with Drawable before their logarithm is taken.
 */
#include "Chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace KelvorBench {

namespace {

const char *const PALETTE[] = {"#d62728", "#ff7f0e", "#1f77b4", "#2ca02c", "#9467bd", "#7f7f7f", "#8c564b"};
const int PALETTE_SIZE = sizeof(PALETTE) / sizeof(PALETTE[0]);
// In SVG units. With the 8 that the drawing functions leave free at the right, the plot area is
// 300 - 46 - 8 = 246 wide and 230 - 34 - 40 = 156 high.
const double PANEL_WIDTH = 300, PANEL_HEIGHT = 230, PLOT_LEFT = 46, PLOT_TOP = 34, PLOT_BOTTOM = 40;
const int COLUMNS = 3;

// The second modulo folds negative indexes back into the table: 7 gives entry 0 and -1 gives entry
// 6.
const char *Colour(int index) { return PALETTE[((index % PALETTE_SIZE) + PALETTE_SIZE) % PALETTE_SIZE]; }

// Quotes pass unchanged, so the result belongs between tags, not inside an attribute.
std::string Escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out;
}

std::string Short(double value) {
    char text[32];
    const double magnitude = std::fabs(value);
    std::snprintf(text, sizeof(text),
                  magnitude >= 10000 ? "%.3g" : magnitude >= 100 ? "%.0f" : magnitude >= 1 ? "%.3g" : "%.2g", value);
    return text;
}

bool Drawable(double value) { return std::isfinite(value) && value > 0; }

// A logarithmic axis over whole decades around the values.
struct LogAxis {
    // These defaults serve as the axis of a panel with nothing to draw. low must stay above 0 and
    // below high, or Y divides by zero.
    double low = 1, high = 10;
    double top = 0, height = 1;
    // SVG's y grows downwards, hence 1 - share. On an axis from 1 to 100 the value 10 has share
    // 0.5 and lands halfway up. The value must be above 0.
    double Y(double value) const {
        const double share = (std::log10(value) - std::log10(low)) / (std::log10(high) - std::log10(low));
        return top + height * (1 - share);
    }
};

// Widens the range to whole decades: the values 3 and 250 give an axis from 1 to 1000.
LogAxis AxisFor(const std::vector<double> &values, double top, double height) {
    LogAxis axis;
    axis.top = top;
    axis.height = height;
    double lowest = INFINITY, highest = 0;
    for (double v : values) {
        if (!Drawable(v)) continue;
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    // Still 0 when no value was drawable; lowest is then infinite and must not reach the logarithm
    // below.
    if (highest == 0) return axis;
    axis.low = std::pow(10, std::floor(std::log10(lowest)));
    axis.high = std::pow(10, std::ceil(std::log10(highest)));
    // With 10 as the lone value both ends come out as 10; stretching the axis to 100 keeps Y from
    // dividing by zero.
    if (axis.high <= axis.low) axis.high = axis.low * 10;
    return axis;
}

void DrawAxis(FILE *file, const LogAxis &axis, double left, double right) {
    // The slack absorbs rounding from the repeated multiplication, which could otherwise drop the
    // topmost line.
    for (double decade = axis.low; decade <= axis.high * 1.0001; decade *= 10) {
        const double y = axis.Y(decade);
        std::fprintf(file, "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#ddd'/>\n", left, y, right, y);
        std::fprintf(file, "<text x='%.1f' y='%.1f' font-size='9' text-anchor='end'>%s</text>\n", left - 3, y + 3,
                     Short(decade).c_str());
    }
}

void DrawTitle(FILE *file, double x, double y, const std::string &title, const std::string &unit, const char *hint) {
    std::fprintf(file, "<text x='%.1f' y='%.1f' font-size='11' font-weight='bold'>%s</text>\n", x + 6, y + 14,
                 Escape(title).c_str());
    std::fprintf(file, "<text x='%.1f' y='%.1f' font-size='9' fill='#555'>%s%s</text>\n", x + 6, y + 26,
                 Escape(unit).c_str(), hint);
}

void DrawBars(FILE *file, const ChartPanel &panel, double x, double y) {
    DrawTitle(file, x, y, panel.title, panel.unit, panel.higherIsBetter ? ", higher is better" : ", lower is better");
    std::vector<double> values;
    for (const ChartBar &bar : panel.bars) values.push_back(bar.value);
    // Targets take part in the scale, so a mark above the tallest bar still falls inside the plot.
    for (const ChartMark &mark : panel.marks) values.push_back(mark.value);
    const double left = x + PLOT_LEFT, right = x + PANEL_WIDTH - 8;
    const LogAxis axis = AxisFor(values, y + PLOT_TOP, PANEL_HEIGHT - PLOT_TOP - PLOT_BOTTOM);
    DrawAxis(file, axis, left, right);
    // The maximum avoids a division by zero in an empty panel. Four bars get slots of 246 / 4 =
    // 61.5.
    const double slot = (right - left) / std::max<size_t>(panel.bars.size(), 1);
    const double base = axis.top + axis.height;
    for (size_t i = 0; i < panel.bars.size(); ++i) {
        const ChartBar &bar = panel.bars[i];
        const double bx = left + slot * i + slot * 0.15, width = slot * 0.7;
        if (Drawable(bar.value)) {
            const double top = axis.Y(bar.value);
            // A rect hangs from its top edge, so its height is measured down to the base line.
            std::fprintf(file, "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='%s'/>\n", bx, top, width,
                         base - top, Colour(bar.colour));
            std::fprintf(file, "<text x='%.1f' y='%.1f' font-size='8' text-anchor='middle'>%s</text>\n",
                         bx + width / 2, top - 2, Short(bar.value).c_str());
        } else {
            std::fprintf(file, "<text x='%.1f' y='%.1f' font-size='8' text-anchor='middle' fill='#999'>-</text>\n",
                         bx + width / 2, base - 2);
        }
        // Translating first makes the label turn about its own end, which stays under the bar.
        std::fprintf(file,
                     "<text font-size='8' text-anchor='end' transform='translate(%.1f,%.1f) rotate(-35)'>%s</text>\n",
                     bx + width / 2 + 3, base + 9, Escape(bar.label).c_str());
    }
    for (const ChartMark &mark : panel.marks) {
        // The index is checked before it places anything; a mark without a matching bar or a
        // drawable value is left out.
        if (mark.bar >= panel.bars.size() || !Drawable(mark.value)) continue;
        const double bx = left + slot * mark.bar + slot * 0.05, my = axis.Y(mark.value);
        std::fprintf(file,
                     "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='black' stroke-width='2' "
                     "stroke-dasharray='4,2'/>\n",
                     bx, my, bx + slot * 0.9, my);
    }
}

void DrawLines(FILE *file, const ChartLines &lines, double x, double y) {
    DrawTitle(file, x, y, lines.title, lines.unit, ", lower is better");
    std::vector<double> values;
    for (const ChartSeries &series : lines.series) values.insert(values.end(), series.values.begin(), series.values.end());
    const double left = x + PLOT_LEFT, right = x + PANEL_WIDTH - 8;
    const LogAxis axis = AxisFor(values, y + PLOT_TOP, PANEL_HEIGHT - PLOT_TOP - PLOT_BOTTOM);
    DrawAxis(file, axis, left, right);
    const size_t points = lines.xLabels.size();
    // Points run from left + 5 to right - 5. A single point sits at left, since points - 1 would
    // be a zero divisor.
    auto px = [&](size_t i) { return points < 2 ? left : left + (right - left - 10) * i / (points - 1) + 5; };
    for (size_t i = 0; i < points; ++i)
        std::fprintf(file, "<text x='%.1f' y='%.1f' font-size='9' text-anchor='middle'>%s</text>\n", px(i),
                     axis.top + axis.height + 12, Escape(lines.xLabels[i]).c_str());
    for (const ChartSeries &series : lines.series) {
        std::string path;
        for (size_t i = 0; i < series.values.size() && i < points; ++i) {
            // A skipped value leaves no gap: the line joins its neighbours. The empty path, not
            // index 0, decides where the "M" goes, so a series may start with undrawable values.
            if (!Drawable(series.values[i])) continue;
            char point[48];
            std::snprintf(point, sizeof(point), "%s%.1f,%.1f", path.empty() ? "M" : " L", px(i),
                          axis.Y(series.values[i]));
            path += point;
        }
        if (!path.empty())
            std::fprintf(file, "<path d='%s' fill='none' stroke='%s' stroke-width='2'/>\n", path.c_str(),
                         Colour(series.colour));
    }
}

} // namespace

// Legend entry i is painted with palette entry i, so the order of the legend must match the colour
// indexes in the bars and series. An existing file is overwritten.
bool WriteChart(const std::string &path, const std::string &heading, const std::vector<std::string> &legend,
                const std::vector<ChartPanel> &panels, const std::vector<ChartLines> &lines) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    const size_t count = panels.size() + lines.size();
    // Rounds up: 7 panels need (7 + 2) / 3 = 3 rows, for a height of 24 + 22 + 3 * 230 = 736.
    const size_t rows = (count + COLUMNS - 1) / COLUMNS;
    const double legendHeight = 22, headingHeight = 24;
    const double width = PANEL_WIDTH * COLUMNS, height = headingHeight + legendHeight + PANEL_HEIGHT * rows;
    std::fprintf(file,
                 "<svg xmlns='http://www.w3.org/2000/svg' width='%.0f' height='%.0f' viewBox='0 0 %.0f %.0f' "
                 "font-family='sans-serif'>\n<rect width='100%%' height='100%%' fill='white'/>\n",
                 width, height, width, height);
    std::fprintf(file, "<text x='8' y='16' font-size='13' font-weight='bold'>%s</text>\n", Escape(heading).c_str());
    double lx = 8;
    for (size_t i = 0; i < legend.size(); ++i) {
        std::fprintf(file, "<rect x='%.1f' y='%.1f' width='10' height='10' fill='%s'/>\n", lx, headingHeight + 2,
                     Colour(static_cast<int>(i)));
        std::fprintf(file, "<text x='%.1f' y='%.1f' font-size='10'>%s</text>\n", lx + 13, headingHeight + 11,
                     Escape(legend[i]).c_str());
        // Text width is estimated at 6 units per byte, so a label of 10 bytes moves the next entry
        // 84 to the right.
        lx += 24 + 6.0 * legend[i].size();
    }
    std::fprintf(file,
                 "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='black' stroke-width='2' "
                 "stroke-dasharray='4,2'/><text x='%.1f' y='%.1f' font-size='10'>target</text>\n",
                 lx, headingHeight + 7, lx + 18, headingHeight + 7, lx + 22, headingHeight + 11);
    for (size_t i = 0; i < count; ++i) {
        // Cell 4 is in column 1 of row 1, at x = 300 and y = 46 + 230 = 276.
        const double x = PANEL_WIDTH * (i % COLUMNS), y = headingHeight + legendHeight + PANEL_HEIGHT * (i / COLUMNS);
        if (i < panels.size()) DrawBars(file, panels[i], x, y);
        else DrawLines(file, lines[i - panels.size()], x, y);
    }
    std::fprintf(file, "</svg>\n");
    // Closing writes out what is still buffered, so a failure here also means an incomplete
    // picture.
    return std::fclose(file) == 0;
}

} // namespace KelvorBench
