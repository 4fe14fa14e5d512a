// One self-contained HTML page: the terminal's tables and the charts as
// inline SVG. No script, no fetch (the page's own policy forbids both), and
// a print style that keeps it on A4 or Letter portrait, each chart whole.
// Every number a chart shows is printed on it: a printed page has no hover.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace boardreport {

namespace {

// The charts' own coordinates; the page scales them to its width.
const int WIDE = 680;
// The chart class subtracts these margins from the drawing's size to get its plot area. RIGHT
// leaves room for text written four units past the plot, such as the percent scale, and BOTTOM for
// two rows of labels under the axis. At WIDE the plot is 680 - 46 - 40 = 594 units across.
const int LEFT = 46, RIGHT = 40, TOP = 16, BOTTOM = 30;
// The limit includes the bar that sums up the rest: 10 details give 10 bars, 11 give 9 bars and
// "other".
const size_t PARETO_BARS = 10;
// Counted like PARETO_BARS: 12 failures print as 12 rows, 13 as 11 rows and one that sums up the
// other two.
const size_t PAGE_TABLE_ROWS = 12;
// Cycle times: a small chart per program, two to a row.
const int SMALL = 330, SMALL_HEIGHT = 130, SMALL_LEFT = 34, SMALL_RIGHT = 10;
// The small plot is 330 - 34 - 10 = 286 units wide, so a bin takes just under 18, which is why the
// bars carry shortened counts.
const int CYCLE_BINS = 16;
// Points of a control chart labelled with their value: all up to this
// many, beyond it only those outside their limits.
const size_t LABELLED_POINTS = 24;
// A run of periods without production is drawn at most this many wide.
const int64_t MAX_GAP_SLOTS = 2;

// Text for a text node or an attribute value: as visible_text shows it,
// with the five characters that could end one escaped.
std::string escaped(const std::string &text) {
    // Works byte by byte. The five characters are ASCII, so the bytes of a longer UTF-8 character
    // match none of the cases and pass through unchanged.
    std::string out;
    for (char byte : visible_text(text)) {
        switch (byte) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += byte;
        }
    }
    return out;
}

// One decimal is a tenth of a chart unit. The polylines separate x from y with a comma, so the
// output relies on a C locale whose decimal point is a full stop.
std::string fixed(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A count as it fits above a narrow bar: 950, 1.2k, 34k, 1.5M.
std::string short_count(uint64_t count) {
    // The branch is chosen on the count before rounding, so 9960 still takes the one-decimal form
    // and prints as 10.0k, while 34200 prints as 34k.
    char text[32];
    if (count < 1000) {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(count));
    } else if (count < 10000) {
        std::snprintf(text, sizeof text, "%.1fk", static_cast<double>(count) / 1e3);
    } else if (count < 1000000) {
        std::snprintf(text, sizeof text, "%.0fk", static_cast<double>(count) / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1fM", static_cast<double>(count) / 1e6);
    }
    return text;
}

// Goes into the page as it stands, without escaping. The class names are the contract with the
// code below: a class renamed here must be renamed where the elements are written, or they lose
// their colour, their alignment or their place on the printed page.
const char STYLE[] = R"(
body { font: 10pt/1.3 sans-serif; color: #111; margin: 1.5em auto; max-width: 700px; }
h1 { font-size: 13pt; margin: 0 0 .2em; }
h2 { font-size: 11pt; margin: .8em 0 .2em; }
p.read { margin: 0 0 .6em; color: #444; font-size: 9pt; }
table { border-collapse: collapse; font-size: 7.5pt; }
th, td { white-space: nowrap; padding: 1px 2px; border-bottom: 1px solid #ccc; text-align: left; }
th { white-space: normal; vertical-align: bottom; }
td.key { white-space: normal; overflow-wrap: anywhere; min-width: 5em; max-width: 16em; }
td.program { white-space: normal; }
td.port { min-width: 10em; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
tr.all td { font-weight: bold; border-top: 1.5px solid #555; }
ul.alarms { margin: .2em 0; padding-left: 1.2em; color: #a3271a; font-size: 9pt; }
svg { display: block; margin: .2em 0; width: 100%; height: auto; }
.small { display: inline-block; width: 49%; vertical-align: top; }
.pair { display: flex; gap: 2em; align-items: flex-start; }
svg text { font: 9px sans-serif; fill: #333; } svg text.program { fill: #777; }
svg text.value { font-size: 8px; fill: #111; } svg text.alarm { fill: #a3271a; font-weight: bold; }
svg text.name { font-size: 10px; font-weight: bold; }
.chart { break-inside: avoid; page-break-inside: avoid; }
.bar { fill: #4a7ab5; } .fail { fill: #c4553d; } .line { stroke: #222; fill: none; stroke-width: 1.5; }
.point { fill: #222; } .out { fill: #d62c1a; stroke: #111; stroke-width: 1; }
.centre { stroke: #2a6e2a; stroke-width: 1; } .limit { stroke: #c47f00; fill: none; stroke-width: 1; stroke-dasharray: 4 2; }
.axis { stroke: #666; stroke-width: 1; } .grid { stroke: #ddd; stroke-width: 1; }
.mark { stroke: #111; stroke-dasharray: 3 2; }
@page { size: portrait; margin: 12mm; }
@media print {
  body { margin: 0; max-width: none; font-size: 9pt; }
  h2 { margin-top: .6em; }
}
)";

// An SVG drawing bound to a C++ scope: the constructor writes the opening tag and the destructor
// the axes and the closing tag. What is drawn must be written while the object lives, and the
// enclosing div may be closed only after it is gone, so the chart functions below return before
// their callers write the closing div.
class Chart {
  public:
    // The plot area is what the margins leave. The Pareto chart, 680 by 140 with the default top,
    // gets 594 by 94 units; a chart with heading lines passes a larger top to make room for them.
    Chart(std::ostringstream &out, const std::string &name, int width, int height, int left,
          int right, const std::string &description, int top = TOP)
        : out_(out), left_(left), top_(top), width_(width - left - right),
          height_(height - top - BOTTOM) {
        // The name becomes the element's id, so it has to be unique on the page; callers that draw
        // several charts append a running number. The viewBox is what lets the style sheet stretch
        // the drawing to the page's width with its proportions kept.
        out_ << "<svg id=\"" << escaped(name) << "\" xmlns=\"http://www.w3.org/2000/svg\" width=\""
             << width << "\" height=\"" << height << "\" viewBox=\"0 0 " << width << " " << height
             << "\" role=\"img\"><title>" << escaped(description) << "</title>\n";
    }
    // SVG paints in document order, so the axes, written last, lie over the grid lines and the
    // feet of the bars. An early return from a chart function still ends in a complete drawing.
    ~Chart() {
        out_ << "<line class=\"axis\" x1=\"" << left_ << "\" y1=\"" << top_ + height_ << "\" x2=\""
             << left_ + width_ << "\" y2=\"" << top_ + height_ << "\"/>\n"
             << "<line class=\"axis\" x1=\"" << left_ << "\" y1=\"" << top_ << "\" x2=\"" << left_
             << "\" y2=\"" << top_ + height_ << "\"/>\n</svg>\n";
    }
    // A copy would write the axes and the closing tag a second time when destroyed.
    Chart(const Chart &) = delete;
    Chart &operator=(const Chart &) = delete;

    // Maps 0 to the plot's left edge and 1 to its right edge. Nothing is clamped here; a caller
    // whose fraction can leave that range limits it first.
    double x(double fraction) const {
        return left_ + width_ * fraction;
    }
    // SVG's y grows downwards, so the fraction is subtracted from the bottom: in the Pareto chart
    // 0 gives 110 and 1 gives 16.
    double y(double fraction) const {
        return top_ + height_ - height_ * fraction;
    }
    double plot_width() const {
        return width_;
    }
    double top() const {
        return top_;
    }
    double bottom() const {
        return top_ + height_;
    }
    double right() const {
        return left_ + width_;
    }
    // Horizontal grid lines at the given fractions of the height, labelled.
    void grid(const std::vector<std::pair<double, std::string>> &lines) {
        // Labels end four units left of the axis, and their baseline sits three units below the
        // line so that the small text looks centred on it.
        for (const auto &line : lines) {
            out_ << "<line class=\"grid\" x1=\"" << left_ << "\" y1=\"" << fixed(y(line.first))
                 << "\" x2=\"" << left_ + width_ << "\" y2=\"" << fixed(y(line.first))
                 << "\"/><text x=\"" << left_ - 4 << "\" y=\"" << fixed(y(line.first) + 3)
                 << "\" text-anchor=\"end\">" << escaped(line.second) << "</text>\n";
        }
    }
    // The text is escaped here, so callers pass it raw. The anchor and the class go out unescaped
    // and must be plain literals.
    void text(double x_pos, double y_pos, const std::string &text, const char *anchor = "middle",
              const char *cls = nullptr) {
        out_ << "<text x=\"" << fixed(x_pos) << "\" y=\"" << fixed(y_pos) << "\" text-anchor=\""
             << anchor << "\"" << (cls ? std::string(" class=\"") + cls + "\"" : "") << ">"
             << escaped(text) << "</text>\n";
    }
    void x_label(double x_pos, const std::string &label) {
        text(x_pos, bottom() + 12, label);
    }
    // A bar from the axis up to `fraction`, its value printed above it.
    void bar(double start, double width, double fraction, const char *cls, const std::string &title,
             const std::string &value) {
        // A rectangle is placed by its top left corner, so the bar starts at the height of its
        // value and its height is the distance from there down to the axis.
        out_ << "<rect class=\"" << cls << "\" x=\"" << fixed(start) << "\" y=\""
             << fixed(y(fraction)) << "\" width=\"" << fixed(width) << "\" height=\""
             << fixed(y(0) - y(fraction)) << "\"><title>" << escaped(title) << "</title></rect>\n";
        // An empty value leaves the bar without a printed figure; its hover title is written
        // either way.
        if (!value.empty()) {
            text(start + width / 2, y(fraction) - 2, value, "middle", "value");
        }
    }
    // For shapes this class has no method for. What is written here bypasses the escaping in
    // text(), so the caller has to escape its own strings.
    std::ostringstream &out() {
        return out_;
    }

  private:
    // Held by reference: the stream must outlive the chart, because the destructor still writes to
    // it.
    std::ostringstream &out_;
    int left_, top_;
    // Kept as doubles so that dividing the plot among bars, bins or periods does not lose the
    // fraction.
    double width_, height_;
};

// A count axis in four steps of 1, 2, 2.5 or 5 times a power of ten, each
// a whole number.
uint64_t count_axis_top(uint64_t largest) {
    // Tries the steps in rising order and returns four times the first that reaches the largest
    // count: 37 gives 40, and 90 fails at 40 and 80 and gives 100. Zero gives 4, so callers can
    // divide by the result. The bound on power keeps both the products inside and the next
    // multiplication by ten from overflowing.
    for (uint64_t power = 1; power <= UINT64_MAX / 1000; power *= 10) {
        // At power 1 a step of 2.5 would not be a whole number, so 2 is repeated in its place;
        // from 10 on, 5 * power / 2 is exact, as in 25 or 250.
        const uint64_t steps[] = {power, 2 * power, power >= 10 ? 5 * power / 2 : 2 * power,
                                  5 * power};
        for (uint64_t step : steps) {
            if (step * 4 >= largest) {
                return step * 4;
            }
        }
    }
    // Reached only by counts above 2 * 10^17, for which the axis simply ends at the count itself.
    return largest;
}

// A top from the steps above is a multiple of four, so the labels are exact: 100 gives 0, 25, 50,
// 75 and 100.
std::vector<std::pair<double, std::string>> count_grid(uint64_t top) {
    std::vector<std::pair<double, std::string>> lines;
    for (uint64_t step = 0; step <= 4; step++) {
        lines.emplace_back(static_cast<double>(step) / 4.0, std::to_string(top * step / 4));
    }
    return lines;
}

// ---- Yield over time ------------------------------------------------------

// A percent axis fitted to the data: from below the lowest value to above
// the highest, in steps of 0.5 to 25 points, within 0 to 100 %.
struct PercentAxis {
    // The defaults are the axis of a chart without data: 0 to 100 % in quarters.
    double low = 0;
    double high = 1;
    double step = 0.25;
    double fraction(double value) const {
        // Needs high above low, which percent_axis sees to. A value beyond the axis gives a
        // fraction outside 0 to 1, and the drawing code clamps it.
        return (value - low) / (high - low);
    }
    // The grid lines with their labels.
    std::vector<std::pair<double, std::string>> grid() const {
        std::vector<std::pair<double, std::string>> lines;
        // Steps such as 0.05 have no exact binary form, so the quotient can fall just short of a
        // whole number; rounding instead of truncating keeps the topmost line.
        const auto steps = static_cast<int>(std::lround((high - low) / step));
        for (int line = 0; line <= steps; line++) {
            const double value = low + step * line;
            char text[16];
            std::snprintf(text, sizeof text, step < 0.01 ? "%.1f%%" : "%.0f%%", value * 100);
            lines.emplace_back(fraction(value), text);
        }
        return lines;
    }
};

PercentAxis percent_axis(double lowest, double highest) {
    PercentAxis axis;
    // The caller's way of saying there is nothing to show; the default axis is returned.
    if (lowest > highest) {
        return axis;
    }
    // A flat series would otherwise have no span at all. With the minimum of two points, a
    // constant 0.98 gets a step of 0.005 and an axis from 97.5 to 98.5 %.
    const double span = std::max(highest - lowest, 0.02);
    // Takes the finest step that covers the span in at most five intervals. Each of the steps
    // divides 1 evenly, so an axis cut off at 100 % still ends on a grid line.
    for (double step : {0.005, 0.01, 0.02, 0.025, 0.05, 0.1, 0.2, 0.25}) {
        axis.step = step;
        if (span / step <= 5) {
            break;
        }
    }
    // The quarter step is headroom: a value lying exactly on a grid line gets the next line as its
    // edge, so its point is not drawn on the border unless that border is 0 or 100 %.
    axis.low = std::max(0.0, std::floor((lowest - axis.step * 0.25) / axis.step) * axis.step);
    axis.high = std::min(1.0, std::ceil((highest + axis.step * 0.25) / axis.step) * axis.step);
    // Keeps a full step between the ends after the cut to 0 and 1, since fraction() divides by
    // their difference.
    if (axis.high - axis.low < axis.step) {
        axis.low = std::max(0.0, axis.high - axis.step);
    }
    return axis;
}

// The axis of a p-chart: its points, its centre line and the limits of a
// typical point (the median sample's); a period of a few boards has wide
// limits, drawn cut at the axis.
PercentAxis control_axis(const ControlChart &chart) {
    // A negative centre stands for no centre line. The range then starts inverted, 1 down to 0, so
    // the first point sets both ends, and without points percent_axis sees lowest above highest.
    double lowest = chart.centre >= 0 ? chart.centre : 1;
    double highest = std::max(0.0, chart.centre);
    std::vector<const ControlPoint *> by_sample;
    for (const ControlPoint &point : chart.points) {
        // A period with an empty sample has no share to plot, so it must not stretch the axis
        // either.
        if (point.sample > 0) {
            lowest = std::min(lowest, point.value);
            highest = std::max(highest, point.value);
            by_sample.push_back(&point);
        }
    }
    if (!by_sample.empty()) {
        // For an even number of points this is the upper of the two middle ones: with four
        // samples, the third smallest. nth_element reorders only the pointers, so the chart's
        // points stay in their own order, and it needs no full sort.
        const auto middle = by_sample.begin() + static_cast<std::ptrdiff_t>(by_sample.size() / 2);
        std::nth_element(by_sample.begin(), middle, by_sample.end(),
                         [](const ControlPoint *one, const ControlPoint *other) {
                             return one->sample < other->sample;
                         });
        // Limits other than this point's do not count here, so one period with a tiny sample
        // cannot flatten the curve of the rest.
        lowest = std::min(lowest, (*middle)->lower);
        highest = std::max(highest, (*middle)->upper);
    }
    return percent_axis(lowest, highest);
}

// "12-21" for a day, "14" for an hour, from its first second on the
// stations' clock.
std::string slot_tick(int64_t start, bool days) {
    // Rounds down for times before 1970 too: -1 belongs to day -1, where plain division would give
    // day 0 and a negative hour below.
    const int64_t day = start >= 0 ? start / 86400 : -((-start + 86399) / 86400);
    char text[48];
    if (!days) {
        std::snprintf(text, sizeof text, "%02lld",
                      static_cast<long long>((start - day * 86400) / 3600));
        return text;
    }
    // The civil date of a day count (days from 1970-01-01).
    const int64_t shifted = day + 719468;
    // An era is the 400 years after which the Gregorian calendar repeats, 146097 days. The branch
    // makes the division round down for negative day counts, so of_era stays within 0 to 146096.
    const int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const int64_t of_era = shifted - era * 146097;
    // Takes the leap days out before dividing by 365; without the corrections, days near the end
    // of a year would fall into the next one.
    const int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const int64_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Five months from March on have 153 days together, and this pattern of 31 and 30 repeats, so
    // integer arithmetic gives the month without a table. Index 0 is March.
    const int64_t month_index = (5 * of_year + 2) / 153;
    const int64_t date = of_year - (153 * month_index + 2) / 5 + 1;
    // Indexes 0 to 9 are March to December; 10 and 11 are January and February.
    const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    std::snprintf(text, sizeof text, "%02lld-%02lld", static_cast<long long>(month),
                  static_cast<long long>(date));
    return text;
}

// A period's place on the time axis: "12-21" for a day, "14" for an hour.
std::string period_tick(const Summary &summary, size_t index) {
    // Cuts the tick out of the label by position, so it depends on the label's layout: a
    // four-digit year and a dash come first, and the hour starts at character 11. substr(5) throws
    // if a day's label has fewer than five characters.
    const std::string &label = summary.periods[index].label;
    if (summary.periods_are_days) {
        return label.substr(5);
    }
    return label.size() > 11 ? label.substr(11, 2) : label;
}

// The time axis of the p-charts: a slot per period with production, and a
// run of periods without it a gap of up to MAX_GAP_SLOTS slots.
struct TimeAxis {
    std::vector<double> slot; // each period's first slot
    double width = 0;         // of a slot
    double left = 0;
    double centre(size_t period) const {
        // Half a slot to the right of its start. The period must be an index into slot, which is
        // not checked here.
        return left + (slot[period] + 0.5) * width;
    }
};

TimeAxis time_axis(const Summary &summary, const Chart &svg) {
    TimeAxis axis;
    axis.slot.reserve(summary.periods.size());
    double slots = 0;
    for (const Period &period : summary.periods) {
        // Periods preceded by 0, 5 and 1 empty ones start at slots 0, 3 and 5, six slots in all:
        // the gap of five is cut to two and the gap of one kept as it is.
        slots += static_cast<double>(std::min<int64_t>(period.empty_before, MAX_GAP_SLOTS));
        axis.slot.push_back(slots);
        slots += 1;
    }
    // Without periods there are no slots to divide by; a width of 0 then does no harm because the
    // loops over the periods do not run.
    axis.width = slots > 0 ? svg.plot_width() / slots : 0;
    axis.left = svg.x(0);
    return axis;
}

// The limits as steps (each point has its own sample size) and the points
// joined where periods follow each other; a gap, or a period in which the
// program made nothing, breaks both.
void control_lines(Chart &svg, const Summary &summary,
                   const std::vector<const ControlPoint *> &by_period, const TimeAxis &time,
                   const PercentAxis &axis) {
    // Clamped to the plot, so a limit beyond the axis runs along its edge instead of across the
    // labels.
    auto y_of = [&](double value) {
        return fixed(svg.y(std::min(1.0, std::max(0.0, axis.fraction(value)))));
    };
    std::string upper;
    std::string lower;
    std::string line;
    auto flush = [&](std::string &path, const char *cls) {
        // Each point in the path starts with a space, so a first space that is also the last means
        // a single point, and no space means none; neither makes a line. A limit gets two points
        // per period, so a lone period still shows its limits, while its value is left to the
        // circle.
        if (path.find(' ') != path.rfind(' ')) {
            svg.out() << "<polyline class=\"" << cls << "\" points=\"" << path << "\"/>\n";
        }
        path.clear();
    };
    const size_t count = summary.periods.size();
    // Goes one past the last period so that the runs still open there are written. In that round
    // none is true, and it is tested first, so neither vector is read beyond its end.
    for (size_t index = 0; index <= count; index++) {
        const bool none = index == count || by_period[index] == nullptr;
        // The flush comes before this period's points are added: after a gap the old run ends here
        // and the period itself opens the next.
        if (none || summary.periods[index].empty_before > 0) {
            flush(upper, "limit");
            flush(lower, "limit");
            flush(line, "line");
        }
        if (none) {
            continue;
        }
        const ControlPoint &point = *by_period[index];
        const double start = time.left + time.slot[index] * time.width;
        // Both ends of the step are at the same height. The next period starts where this one
        // ends, so the polyline draws the vertical riser between two limits by itself.
        for (auto [path, value] : {std::pair<std::string *, double>{&upper, point.upper},
                                   std::pair<std::string *, double>{&lower, point.lower}}) {
            *path += " " + fixed(start) + ",";
            *path += y_of(value);
            *path += " " + fixed(start + time.width) + ",";
            *path += y_of(value);
        }
        line += " " + fixed(time.centre(index)) + "," + y_of(point.value);
    }
}

// The points, those outside their limits marked, each with its value.
void control_points(Chart &svg, const Summary &summary, const ControlChart &chart,
                    const TimeAxis &time, const PercentAxis &axis) {
    const char *figure = chart.by_cycles ? "pass rate" : "first-pass yield";
    // Decided by the number of periods, not of the chart's own points, so the charts of one page
    // are labelled alike even if a program ran in few of them.
    const bool label_all = summary.periods.size() <= LABELLED_POINTS;
    for (const ControlPoint &point : chart.points) {
        // The same condition as in control_chart, so the marked circles agree with the number in
        // the chart's heading. It also keeps the index valid for time.centre and the periods
        // below.
        if (point.sample == 0 || point.period >= summary.periods.size()) {
            continue;
        }
        const bool outside = point.below || point.above;
        const double x_pos = time.centre(point.period);
        const double y_pos = svg.y(std::min(1.0, std::max(0.0, axis.fraction(point.value))));
        svg.out() << "<circle class=\"" << (outside ? "out" : "point") << "\" cx=\"" << fixed(x_pos)
                  << "\" cy=\"" << fixed(y_pos) << "\" r=\"" << (outside ? "3.5" : "2")
                  << "\"><title>"
                  << escaped(summary.periods[point.period].label + ": " + figure + " " +
                             percent_text(point.value) + " of " + std::to_string(point.sample) +
                             ", limits " + percent_text(point.lower) + " to " +
                             percent_text(point.upper))
                  << "</title></circle>\n";
        // A value under the centre line gets its label beneath it, away from that line; so does a
        // point less than 12 units from the plot's top, where the label would run into the
        // heading.
        if (outside || label_all) {
            // Above the point where there is room, else below it.
            const bool below = point.value < chart.centre || y_pos - 12 < svg.top();
            svg.text(x_pos, y_pos + (below ? 11 : -5), percent_text(point.value), "middle",
                     outside ? "value alarm" : "value");
        }
    }
}

// Ticks: at most 13 labels, a short gap's periods greyed, each day's date
// under its first hour, and a long gap's length in it.
void time_ticks(Chart &svg, const Summary &summary, const TimeAxis &time) {
    const size_t count = summary.periods.size();
    // 12 periods label each one, 13 to 25 every second, 26 every third. The integer division keeps
    // the count at 13 or fewer: 25 periods give labels at 0, 2 and so on to 24.
    const size_t every = count / 13 + 1;
    const bool days = summary.periods_are_days;
    const int64_t unit_seconds = days ? 86400 : 3600;
    for (size_t index = 0; index < count; index++) {
        const Period &period = summary.periods[index];
        // Runs only where each period has a label of its own and the gap is drawn at full length.
        // A gap of two before slot 3 writes its ticks at slots 1 and 2. These hours or days have
        // no entry in the periods, so their labels are computed back from the start of the period
        // after the gap.
        for (int64_t back = period.empty_before; every == 1 && back >= 1 && back <= MAX_GAP_SLOTS;
             back--) {
            svg.text(time.left + (time.slot[index] - static_cast<double>(back) + 0.5) * time.width,
                     svg.bottom() + 12, slot_tick(period.start - back * unit_seconds, days),
                     "middle", "program");
        }
        if (index % every == 0) {
            svg.x_label(time.centre(index), period_tick(summary, index));
        }
        // The first ten characters of an hour's label are its date. Comparing them with the
        // previous period's also finds a change of day hidden in a gap, and the date starts at the
        // left edge of the slot, a row below the hours.
        if (!days && (index == 0 ||
                      period.label.compare(0, 10, summary.periods[index - 1].label, 0, 10) != 0)) {
            svg.text(time.centre(index) - time.width / 2, svg.bottom() + 23,
                     period.label.substr(0, 10), "start", "program");
        }
        // Such a gap is drawn MAX_GAP_SLOTS wide, and half of that back from the period's start is
        // its middle. The text gives the true length, which the shortened drawing no longer shows.
        if (period.empty_before > MAX_GAP_SLOTS) {
            svg.text(time.left + (time.slot[index] - MAX_GAP_SLOTS / 2.0) * time.width, svg.y(0.5),
                     std::to_string(period.empty_before) + (days ? " days" : " h"), "middle",
                     "program");
        }
    }
}

void control_chart(std::ostringstream &out, const Summary &summary, const ControlChart &chart,
                   size_t index) {
    const PercentAxis axis = control_axis(chart);
    size_t outside = 0;
    // Points by period, with a null where the program made nothing, so that control_lines can see
    // the breaks. The pointers refer into the chart's own points and hold only as long as those do
    // not move.
    std::vector<const ControlPoint *> by_period(summary.periods.size(), nullptr);
    for (const ControlPoint &point : chart.points) {
        if (point.period < by_period.size() && point.sample > 0) {
            by_period[point.period] = &point;
            outside += point.below || point.above ? 1 : 0;
        }
    }
    const char *figure = chart.by_cycles ? "pass rate" : "first-pass yield";
    Chart svg(out, "control-" + std::to_string(index), WIDE, 132, LEFT, RIGHT,
              chart.program + ": " + figure + " per " +
                  (summary.periods_are_days ? "day" : "hour") +
                  " with its centre line and 3-sigma limits",
              28);
    // The heading sits in the 28 units left free above the plot. It names the program and repeats
    // the number of marked points, so the printed chart can be read without its hover titles.
    svg.text(svg.x(0), 10,
             chart.program + ": " + figure + (chart.by_cycles ? " of cycles" : " of boards") +
                 ", centre " + percent_text(chart.centre) +
                 (outside ? ", " + std::to_string(outside) + " outside the limits" : ""),
             "start", "name");
    svg.grid(axis.grid());
    const double centre = svg.y(std::min(1.0, std::max(0.0, axis.fraction(chart.centre))));
    if (chart.centre >= 0) {
        svg.out() << "<line class=\"centre\" x1=\"" << fixed(svg.x(0)) << "\" y1=\""
                  << fixed(centre) << "\" x2=\"" << fixed(svg.right()) << "\" y2=\""
                  << fixed(centre) << "\"/>\n";
    }
    // One axis for the lines, points and ticks keeps them aligned. The order is also the painting
    // order: the points come after the limits and the joining line and so lie on top.
    const TimeAxis time = time_axis(summary, svg);
    control_lines(svg, summary, by_period, time, axis);
    control_points(svg, summary, chart, time, axis);
    time_ticks(svg, summary, time);
    svg.text(svg.right() + 4, centre + 3, "centre", "start", "program");
}

// The list of alarms comes first, then a chart per program. The list is left out when there are no
// alarms, rather than printed empty.
void yield_over_time(std::ostringstream &out, const Summary &summary) {
    const char *unit = summary.periods_are_days ? "day" : "hour";
    out << "<h2>Yield per " << unit << ", with 3-sigma limits</h2>\n";
    if (!summary.out_of_control.empty()) {
        out << "<ul class=\"alarms\" id=\"out-of-control\">\n";
        for (const OutOfControl &point : summary.out_of_control) {
            out << "<li>" << escaped(out_of_control_text(point)) << "</li>\n";
        }
        out << "</ul>\n";
    }
    size_t index = 0;
    for (const ControlChart &chart : summary.control_charts) {
        out << "<div class=\"chart\">\n";
        // Counting up before the call numbers the ids from control-1. The drawing is complete when
        // the call returns, so the div can be closed right after it.
        control_chart(out, summary, chart, ++index);
        out << "</div>\n";
    }
}

// ---- Failures -------------------------------------------------------------

void pareto_chart(std::ostringstream &out, const Summary &summary) {
    // bars and programs run in parallel: what is added to one has to be added to the other, as the
    // drawing loop reads both by the same index. The "other" bar gets an empty program name for
    // that reason.
    std::vector<std::pair<std::string, uint64_t>> bars;
    std::vector<std::string> programs;
    uint64_t rest = 0;
    for (size_t i = 0; i < summary.failures.size(); i++) {
        const DetailCount &row = summary.failures[i];
        // With exactly PARETO_BARS failures the last one keeps its own bar, since an "other" bar
        // standing for a single detail would save no room.
        if (i < PARETO_BARS - 1 || summary.failures.size() == PARETO_BARS) {
            bars.emplace_back(row.detail, row.count);
            programs.push_back(row.program);
        } else {
            rest += row.count;
        }
    }
    if (rest > 0) {
        bars.emplace_back("other", rest);
        programs.emplace_back("");
    }
    Chart svg(out, "pareto-chart", WIDE, 140, LEFT, RIGHT,
              "FAIL count per detail, largest first, with the cumulative share");
    const uint64_t largest = count_axis_top(bars.empty() ? 0 : bars.front().second);
    // At least 1, so that a report without failures does not divide by zero.
    const uint64_t total = std::max<uint64_t>(1, summary.all.failed);
    svg.grid(count_grid(largest));
    const double width = bars.empty() ? 0 : svg.plot_width() / static_cast<double>(bars.size());
    std::string line;
    // The circles are collected here while the bars go straight to the chart. Written after the
    // polyline, they lie on top of both the bars and the line.
    std::ostringstream points;
    uint64_t running = 0;
    for (size_t i = 0; i < bars.size(); i++) {
        const double middle = svg.x(0) + (static_cast<double>(i) + 0.5) * width;
        // The bar takes 70 % of its slot, with 15 % free on either side, which keeps it centred
        // over its label.
        svg.bar(svg.x(0) + static_cast<double>(i) * width + width * 0.15, width * 0.7,
                static_cast<double>(bars[i].second) / static_cast<double>(largest), "bar fail",
                bars[i].first + ": " + std::to_string(bars[i].second),
                std::to_string(bars[i].second));
        // Cut to 14 characters so that neighbours do not overlap; the full detail stays in the
        // bar's hover title.
        svg.x_label(middle, cut_text(visible_text(bars[i].first), 14));
        // The same detail can come from two programs: name the program too.
        std::string program = programs[i];
        // This prefix would use up ten of the 14 characters that fit, so the part that tells
        // programs apart is shown instead.
        if (program.compare(0, 10, "loopcheck-") == 0) {
            program.erase(0, 10);
        }
        svg.text(middle, svg.bottom() + 22, cut_text(visible_text(program), 14), "middle",
                 "program");
        // The running sum is set against all failures, not against the tallest bar, so the curve
        // is read on the percent scale at the right and the bars on the counts at the left.
        running += bars[i].second;
        const double y_pos = svg.y(static_cast<double>(running) / static_cast<double>(total));
        line += fixed(middle) + "," + fixed(y_pos) + " ";
        points << "<circle class=\"point\" cx=\"" << fixed(middle) << "\" cy=\"" << fixed(y_pos)
               << "\" r=\"2.5\"/>\n";
    }
    if (!line.empty()) {
        svg.out() << "<polyline class=\"line\" points=\"" << line << "\"/>\n" << points.str();
    }
    // The five percent labels stand at the same quarters of the height as the count grid, so one
    // set of grid lines serves both scales.
    for (int step = 0; step <= 4; step++) {
        svg.text(svg.right() + 4, svg.y(step / 4.0) + 3, std::to_string(step * 25) + "%", "start");
    }
}

// ---- Cycle time -----------------------------------------------------------

// One program's cycle times on its own axis, up to its 99th percentile (a
// stray cycle must not squash the rest), with the median and 95 % marked.
void cycle_chart(std::ostringstream &out, const ProgramCycles &program, size_t index) {
    const Histogram &cycle = program.cycle;
    // Relies on counts being ordered by time: its first key is taken as the shortest cycle and,
    // further down, its last as the longest.
    const int64_t low = cycle.total ? cycle.counts.begin()->first : 0;
    // At least one millisecond above low, so the bin width is not zero when all cycles took the
    // same time or there are none.
    const int64_t high = std::max(low + 1, cycle.percentile(99));
    const double bin_ms = static_cast<double>(high - low) / CYCLE_BINS;
    std::vector<uint64_t> bins(CYCLE_BINS, 0);
    for (const auto &entry : cycle.counts) {
        // With low 100 and high 260 a bin is 10 ms wide: 137 falls into bin 3, while 260 would be
        // bin 16 and 900 bin 80, and both are put into the last one, 15. No cycle is left out of
        // the chart.
        const auto bin = std::min<int64_t>(
            CYCLE_BINS - 1, static_cast<int64_t>(static_cast<double>(entry.first - low) / bin_ms));
        bins[static_cast<size_t>(bin)] += entry.second;
    }
    Chart svg(out, "cycle-" + std::to_string(index), SMALL, SMALL_HEIGHT, SMALL_LEFT, SMALL_RIGHT,
              program.program +
                  ": cycles (PASS and FAIL) per cycle time; the dashed lines are the median and "
                  "the 95th percentile",
              30);
    svg.text(svg.x(0), 10, program.program, "start", "name");
    svg.text(svg.x(0), 21,
             std::to_string(cycle.total) + " cycles, median " + ms_text(cycle.percentile(50)) +
                 ", 95% " + ms_text(cycle.percentile(95)),
             "start");
    // bins has CYCLE_BINS entries even without cycles, so max_element has something to point to,
    // and the axis top is at least 4.
    const uint64_t largest = count_axis_top(*std::max_element(bins.begin(), bins.end()));
    svg.grid(count_grid(largest));
    const double width = svg.plot_width() / CYCLE_BINS;
    for (size_t i = 0; i < bins.size(); i++) {
        // An empty bin is skipped so that no row of zeros is printed along the axis.
        if (bins[i] == 0) {
            continue;
        }
        // The bin's lower edge in whole milliseconds: bin 3 of the example above starts at 130.
        const int64_t from = low + static_cast<int64_t>(bin_ms * static_cast<double>(i));
        svg.bar(svg.x(0) + static_cast<double>(i) * width, width - 1,
                static_cast<double>(bins[i]) / static_cast<double>(largest), "bar",
                ms_text(from) + " and up: " + std::to_string(bins[i]), short_count(bins[i]));
    }
    // There is no time range to label and no median to mark. The return still closes the drawing,
    // leaving an empty plot under its heading.
    if (cycle.total == 0) {
        return;
    }
    svg.x_label(svg.x(0), ms_text(low));
    // The plus sign tells that the last bar also holds cycles longer than the time printed there.
    svg.x_label(svg.right() - 10, ms_text(high) + (cycle.counts.rbegin()->first > high ? "+" : ""));
    for (double percent : {50.0, 95.0}) {
        const int64_t mark = cycle.percentile(percent);
        // The marks use the same scale from low to high as the bins, so they stand at their true
        // place among the bars; the limit at 1 keeps them inside the plot.
        const double x_pos =
            svg.x(std::min(1.0, static_cast<double>(mark - low) / static_cast<double>(high - low)));
        svg.out() << "<line class=\"mark\" x1=\"" << fixed(x_pos) << "\" y1=\"" << TOP << "\" x2=\""
                  << fixed(x_pos) << "\" y2=\"" << fixed(svg.bottom()) << "\"/>\n";
        svg.text(x_pos, svg.bottom() + 23, percent == 50 ? "median" : "95%", "middle", "program");
    }
}

void cycle_charts(std::ostringstream &out, const Summary &summary) {
    // The heading is inside the block that must not break across pages, so it stays with its
    // charts in print. The inner blocks are just under half the width, which puts two side by
    // side.
    out << "<div class=\"chart\"><h2>Cycle time per program</h2>\n";
    size_t index = 0;
    for (const ProgramCycles &program : summary.cycles) {
        out << "<div class=\"small\">\n";
        cycle_chart(out, program, ++index);
        out << "</div>\n";
    }
    out << "</div>\n";
}

// ---- Tables ---------------------------------------------------------------

// A cell; a key cell may wrap, after a / of a long port name first.
void cell(std::ostringstream &out, const std::string &text, const char *cls = nullptr) {
    std::string shown = escaped(text);
    // Tests the start of the class, so both "key" and "key port" are covered.
    if (cls != nullptr && std::string(cls).compare(0, 3, "key") == 0) {
        // The break hints go in after the escaping, which would otherwise turn them into visible
        // text. The step of 6 skips the slash and the five characters just inserted, so the search
        // goes on at the next character of the name.
        for (size_t at = shown.find('/'); at != std::string::npos; at = shown.find('/', at + 6)) {
            shown.insert(at + 1, "<wbr>");
        }
    }
    out << (cls ? std::string("<td class=\"") + cls + "\">" : std::string("<td>")) << shown
        << "</td>";
}

// The cells must come in the order of the titles in groups_table, and the key column must depend
// on the same condition there, or the figures slide under the wrong headings.
void group_row(std::ostringstream &out, const Summary &summary, const GroupFigures &group,
               bool is_all) {
    out << (is_all ? "<tr class=\"all\">" : "<tr>");
    cell(out, group.program, "program");
    if (summary.by != GroupBy::program) {
        // A port's name can be long: its column keeps a width to wrap in.
        cell(out, is_all ? "" : group_key(summary.by, group),
             summary.by == GroupBy::port ? "key port" : "key");
    }
    for (uint64_t count : {group.tested, group.passed, group.failed, group.errors}) {
        cell(out, std::to_string(count), "n");
    }
    // A dash marks a figure that does not apply, to keep it apart from a true zero: here, a group
    // whose boards are not tracked or that has none.
    cell(out, group.tracks_boards && group.boards > 0 ? std::to_string(group.boards) : "-", "n");
    cell(out, first_pass_text(group), "n");
    cell(out, group.tracks_boards ? percent_text(group.final_yield()) : "-", "n");
    cell(out, percent_text(group.cycle_pass_rate()), "n");
    cell(out, retests_text(group), "n");
    cell(out, rate_text(group.boards_per_hour()), "n");
    cell(out, rate_text(group.cycles_per_hour()), "n");
    // Printed as bare milliseconds because the column titles name the unit. A negative percentile
    // is the sign for no value and becomes a dash.
    for (double percent : {50.0, 95.0}) {
        const int64_t time = group.cycle.percentile(percent);
        cell(out, time < 0 ? "-" : std::to_string(time), "n");
    }
    out << "</tr>\n";
}

// The flag of each title marks a column of numbers, aligned right like the cells of class n below
// it.
void head(std::ostringstream &out, const std::vector<std::pair<std::string, bool>> &titles) {
    out << "<thead><tr>";
    for (const auto &title : titles) {
        out << (title.second ? "<th class=\"n\">" : "<th>") << escaped(title.first) << "</th>";
    }
    out << "</tr></thead>\n";
}

void groups_table(std::ostringstream &out, const Summary &summary) {
    out << "<table id=\"groups\">";
    // The titles mirror the cells of group_row: the program, then a key column unless the grouping
    // is by program itself, then the thirteen figures.
    std::vector<std::pair<std::string, bool>> titles{{"program", false}};
    if (summary.by == GroupBy::port) {
        titles.emplace_back("station port", false);
    } else if (summary.by != GroupBy::program) {
        titles.emplace_back(group_by_word(summary.by), false);
    }
    for (const char *title :
         {"tested", "PASS", "FAIL", "ERROR", "boards", "first pass", "final", "pass rate",
          "retests", "boards/h", "cycles/h", "median ms", "95% ms"}) {
        titles.emplace_back(title, true);
    }
    head(out, titles);
    out << "<tbody>\n";
    for (const GroupFigures &group : summary.groups) {
        group_row(out, summary, group, false);
    }
    // The total row is written only when there are several groups to add up.
    if (summary.groups.size() > 1) {
        group_row(out, summary, summary.all, true);
    }
    out << "</tbody></table>\n";
}

void failures_table(std::ostringstream &out, const Summary &summary) {
    out << "<h2>Failures by detail (FAIL: " << summary.all.failed << ")</h2>\n"
        << "<table id=\"failures\">";
    head(out, {{"program", false},
               {"detail", false},
               {"count", true},
               {"share", true},
               {"cumulative", true}});
    out << "<tbody>\n";
    // A page for printing: the largest rows, the rest in one (the terminal
    // and the JSON list them all).
    uint64_t rest = 0;
    for (size_t i = 0; i < summary.failures.size(); i++) {
        const DetailCount &row = summary.failures[i];
        // Of 30 failures the first 11 are printed and 19 summed up; 12 are printed in full, since
        // a summary row in place of the last would save nothing.
        if (i >= PAGE_TABLE_ROWS - 1 && summary.failures.size() > PAGE_TABLE_ROWS) {
            rest += row.count;
            continue;
        }
        out << "<tr>";
        cell(out, row.program);
        cell(out, row.detail, "key");
        cell(out, std::to_string(row.count), "n");
        cell(out, percent_text(row.share), "n");
        cell(out, percent_text(row.cumulative), "n");
        out << "</tr>\n";
    }
    // A rest above zero means there were more than PAGE_TABLE_ROWS failures, so the subtraction
    // below cannot wrap around. The row closes the list, hence its cumulative share of 100 %.
    if (rest > 0) {
        out << "<tr>";
        cell(out, "");
        cell(out,
             std::to_string(summary.failures.size() - (PAGE_TABLE_ROWS - 1)) + " other details");
        cell(out, std::to_string(rest), "n");
        cell(out, percent_text(static_cast<double>(rest) / static_cast<double>(summary.all.failed)),
             "n");
        cell(out, percent_text(1), "n");
        out << "</tr>\n";
    }
    out << "</tbody></table>\n";
}

void errors_table(std::ostringstream &out, const Summary &summary) {
    out << "<h2>Station errors by kind (ERROR: " << summary.all.errors << ")</h2>\n"
        << "<table id=\"errors\">";
    head(out, {{"kind", false}, {"count", true}, {"share", true}});
    out << "<tbody>\n";
    // Unlike the failures, the kinds of error are listed without a limit.
    for (const DetailCount &row : summary.station_errors) {
        out << "<tr>";
        cell(out, row.detail, "key");
        cell(out, std::to_string(row.count), "n");
        cell(out, percent_text(row.share), "n");
        out << "</tr>\n";
    }
    out << "</tbody></table>\n";
}

} // namespace

void render_html(const Summary &summary, std::ostream &stream) {
    // The page is built in memory and handed over in one write at the end, so an exception on the
    // way leaves the caller's stream untouched.
    std::ostringstream out;
    const std::string title = "Yield report, " + what_is_covered(summary);
    // The style exception in the policy is needed for the page's own style block; without it a
    // browser would ignore STYLE and show the tables and charts unformatted.
    out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "style-src 'unsafe-inline'\">\n"
        << "<title>" << escaped(title) << "</title>\n<style>" << STYLE
        << "</style></head>\n<body>\n"
        << "<h1 id=\"title\">" << escaped(title) << "</h1>\n<p class=\"read\" id=\"read\">"
        << escaped(what_was_read(summary)) << "</p>\n";
    // The page goes on after this note, so the functions below also have to cope with empty lists
    // and zero totals.
    if (summary.nothing_matched()) {
        out << "<p id=\"nothing\">No record matches the filters.</p>\n";
    }
    groups_table(out, summary);
    yield_over_time(out, summary);
    // The failures and the station errors side by side, then the failures'
    // chart.
    out << "<div class=\"pair\"><div>\n";
    failures_table(out, summary);
    out << "</div><div>\n";
    errors_table(out, summary);
    out << "</div></div>\n<div class=\"chart\">\n";
    pareto_chart(out, summary);
    out << "</div>\n";
    cycle_charts(out, summary);
    out << "</body></html>\n";
    stream << out.str();
}

} // namespace boardreport
