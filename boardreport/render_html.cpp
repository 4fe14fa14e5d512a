// One self-contained HTML page: the terminal's tables and three charts as
// inline SVG. No script, no fetch (the page's own policy forbids both), and
// a print style that keeps it to one or two A4 pages.
#include "render.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace boardreport {

namespace {

const int CHART_WIDTH = 680;
const int CHART_HEIGHT = 170;
const int LEFT = 46, RIGHT = 40, TOP = 12, BOTTOM = 34;
const int PLOT_WIDTH = CHART_WIDTH - LEFT - RIGHT;
const int PLOT_HEIGHT = CHART_HEIGHT - TOP - BOTTOM;
const size_t PARETO_BARS = 10;
const size_t PAGE_TABLE_ROWS = 12;
const int HISTOGRAM_BINS = 40;

std::string escaped(const std::string &text) {
    std::string out;
    for (char c : visible_text(text)) {
        switch (c) {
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
        default:
            out += c;
        }
    }
    return out;
}

std::string fixed(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

const char STYLE[] = R"(
body { font: 11pt/1.35 sans-serif; color: #111; margin: 1.5em auto; max-width: 760px; }
h1 { font-size: 15pt; margin: 0 0 .2em; }
h2 { font-size: 12pt; margin: 1.1em 0 .3em; }
p.read { margin: 0 0 .6em; color: #444; font-size: 9.5pt; }
table { border-collapse: collapse; font-size: 9pt; }
th, td { white-space: nowrap; padding: 1px 5px; border-bottom: 1px solid #ccc; text-align: left; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
tr.all td { font-weight: bold; border-top: 1.5px solid #555; }
svg { display: block; margin: .3em 0; }
svg text { font: 9px sans-serif; fill: #333; } svg text.program { fill: #777; }
.chart { break-inside: avoid; page-break-inside: avoid; }
.bar { fill: #4a7ab5; } .fail { fill: #c4553d; } .line { stroke: #222; fill: none; stroke-width: 1.5; } .point { fill: #222; }
.axis { stroke: #666; stroke-width: 1; } .grid { stroke: #ddd; stroke-width: 1; }
.mark { stroke: #111; stroke-dasharray: 3 2; }
@page { size: A4; margin: 12mm; }
@media print {
  body { margin: 0; max-width: none; font-size: 9.5pt; }
  h2 { margin-top: .7em; }
  svg { width: 170mm; height: auto; }
}
)";

void open_chart(std::ostringstream &out, const char *id, const std::string &title,
                const std::string &description) {
    out << "<div class=\"chart\"><h2>" << escaped(title) << "</h2>\n<svg id=\"" << id
        << "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << CHART_WIDTH << "\" height=\""
        << CHART_HEIGHT << "\" viewBox=\"0 0 " << CHART_WIDTH << " " << CHART_HEIGHT
        << "\" role=\"img\"><title>" << escaped(description) << "</title>\n";
}

void close_chart(std::ostringstream &out) {
    out << "<line class=\"axis\" x1=\"" << LEFT << "\" y1=\"" << TOP + PLOT_HEIGHT << "\" x2=\""
        << LEFT + PLOT_WIDTH << "\" y2=\"" << TOP + PLOT_HEIGHT << "\"/>\n"
        << "<line class=\"axis\" x1=\"" << LEFT << "\" y1=\"" << TOP << "\" x2=\"" << LEFT
        << "\" y2=\"" << TOP + PLOT_HEIGHT << "\"/>\n</svg></div>\n";
}

// Horizontal grid lines with the left axis's labels, from 0 to top.
void value_grid(std::ostringstream &out, double top, const char *unit) {
    for (int step = 0; step <= 4; step++) {
        const double y = TOP + PLOT_HEIGHT - PLOT_HEIGHT * step / 4.0;
        out << "<line class=\"grid\" x1=\"" << LEFT << "\" y1=\"" << fixed(y) << "\" x2=\""
            << LEFT + PLOT_WIDTH << "\" y2=\"" << fixed(y) << "\"/><text x=\"" << LEFT - 4
            << "\" y=\"" << fixed(y + 3) << "\" text-anchor=\"end\">"
            << (top * step / 4 == static_cast<long>(top * step / 4)
                    ? std::to_string(static_cast<long>(top * step / 4))
                    : fixed(top * step / 4))
            << unit << "</text>\n";
    }
}

// A count axis in four steps of 1, 2, 2.5 or 5 times a power of ten, each
// a whole number.
uint64_t count_axis_top(uint64_t largest) {
    for (uint64_t power = 1; power <= UINT64_MAX / 1000; power *= 10) {
        const uint64_t steps[] = {power, 2 * power, power >= 10 ? 5 * power / 2 : 2 * power,
                                  5 * power};
        for (uint64_t step : steps) {
            if (step * 4 >= largest) {
                return step * 4;
            }
        }
    }
    return largest;
}

void x_label(std::ostringstream &out, double x, const std::string &text) {
    out << "<text x=\"" << fixed(x) << "\" y=\"" << TOP + PLOT_HEIGHT + 13
        << "\" text-anchor=\"middle\">" << escaped(text) << "</text>\n";
}

void yield_chart(std::ostringstream &out, const Summary &summary) {
    const char *unit = summary.periods_are_days ? "day" : "hour";
    open_chart(out, "yield-chart", std::string("Yield per ") + unit,
               std::string("PASS over PASS and FAIL for each ") + unit);
    value_grid(out, 100, "%");
    const size_t count = summary.periods.size();
    const double width = count ? static_cast<double>(PLOT_WIDTH) / count : 0;
    const size_t label_every = count / 8 + 1;
    for (size_t i = 0; i < count; i++) {
        const Period &period = summary.periods[i];
        const double yield = static_cast<double>(period.passed) /
                             std::max<uint64_t>(1, period.passed + period.failed);
        const double height = PLOT_HEIGHT * yield;
        out << "<rect class=\"bar\" x=\"" << fixed(LEFT + i * width + width * 0.1) << "\" y=\""
            << fixed(TOP + PLOT_HEIGHT - height) << "\" width=\"" << fixed(width * 0.8)
            << "\" height=\"" << fixed(height) << "\"><title>" << escaped(period.label) << ": "
            << percent_text(yield) << " of " << period.passed + period.failed
            << "</title></rect>\n";
        if (i % label_every == 0) {
            x_label(out, LEFT + (i + 0.5) * width, period.label.substr(5));
        }
    }
    close_chart(out);
}

void pareto_chart(std::ostringstream &out, const Summary &summary) {
    open_chart(out, "pareto-chart", "Failures by detail",
               "FAIL count per detail, largest first, with the cumulative share");
    std::vector<std::pair<std::string, uint64_t>> bars;
    std::vector<std::string> programs;
    uint64_t rest = 0;
    for (size_t i = 0; i < summary.failures.size(); i++) {
        const DetailCount &row = summary.failures[i];
        if (i < PARETO_BARS - 1 || summary.failures.size() == PARETO_BARS) {
            bars.emplace_back(row.detail, row.count);
            programs.push_back(row.program);
        } else {
            rest += row.count;
        }
    }
    if (rest > 0) {
        bars.emplace_back("other", rest);
    }
    const uint64_t largest = count_axis_top(bars.empty() ? 0 : bars.front().second);
    const uint64_t total = std::max<uint64_t>(1, summary.all.failed);
    value_grid(out, static_cast<double>(largest), "");
    const double width = bars.empty() ? 0 : static_cast<double>(PLOT_WIDTH) / bars.size();
    std::string line;
    std::ostringstream points;
    uint64_t running = 0;
    for (size_t i = 0; i < bars.size(); i++) {
        const double height = PLOT_HEIGHT * static_cast<double>(bars[i].second) / largest;
        out << "<rect class=\"bar fail\" x=\"" << fixed(LEFT + i * width + width * 0.15)
            << "\" y=\"" << fixed(TOP + PLOT_HEIGHT - height) << "\" width=\"" << fixed(width * 0.7)
            << "\" height=\"" << fixed(height) << "\"><title>" << escaped(bars[i].first) << ": "
            << bars[i].second << "</title></rect>\n";
        std::string label = bars[i].first;
        if (label.size() > 14) {
            label.replace(13, std::string::npos, "…");
        }
        x_label(out, LEFT + (i + 0.5) * width, label);
        // The same detail can come from two programs: name the program too.
        std::string program = i < programs.size() ? programs[i] : "";
        if (program.compare(0, 10, "loopcheck-") == 0) {
            program.erase(0, 10);
        }
        out << "<text x=\"" << fixed(LEFT + (i + 0.5) * width) << "\" y=\""
            << TOP + PLOT_HEIGHT + 24 << "\" text-anchor=\"middle\" class=\"program\">"
            << escaped(program.substr(0, 14)) << "</text>\n";
        running += bars[i].second;
        const double y = TOP + PLOT_HEIGHT - PLOT_HEIGHT * static_cast<double>(running) / total;
        line += fixed(LEFT + (i + 0.5) * width) + "," + fixed(y) + " ";
        points << "<circle class=\"point\" cx=\"" << fixed(LEFT + (i + 0.5) * width) << "\" cy=\""
               << fixed(y) << "\" r=\"2.5\"/>\n";
    }
    if (!line.empty()) {
        out << "<polyline class=\"line\" points=\"" << line << "\"/>\n" << points.str();
    }
    for (int step = 0; step <= 4; step++) {
        out << "<text x=\"" << LEFT + PLOT_WIDTH + 4 << "\" y=\""
            << fixed(TOP + PLOT_HEIGHT - PLOT_HEIGHT * step / 4.0 + 3) << "\">" << step * 25
            << "%</text>\n";
    }
    close_chart(out);
}

void cycle_chart(std::ostringstream &out, const Summary &summary) {
    // One program's cycles: a loopback cycle and an accelerometer cycle are
    // not one population.
    const Histogram empty;
    const Histogram &cycle = summary.cycles.empty() ? empty : summary.cycles.front().cycle;
    open_chart(out, "cycle-chart",
               summary.cycles.empty() ? std::string("Cycle time")
                                      : "Cycle time, " + summary.cycles.front().program,
               "Cycles (PASS and FAIL) per cycle time; the dashed lines are the median and the "
               "95th percentile");
    // Up to the 99th percentile: one stray cycle must not squash the rest.
    const int64_t low = cycle.total ? cycle.counts.begin()->first : 0;
    const int64_t high = std::max(low + 1, cycle.percentile(99));
    const double bin_ms = static_cast<double>(high - low) / HISTOGRAM_BINS;
    std::vector<uint64_t> bins(HISTOGRAM_BINS, 0);
    for (const auto &entry : cycle.counts) {
        const int bin = std::min<int64_t>(HISTOGRAM_BINS - 1,
                                          static_cast<int64_t>((entry.first - low) / bin_ms));
        bins[bin] += entry.second;
    }
    const uint64_t largest = count_axis_top(*std::max_element(bins.begin(), bins.end()));
    value_grid(out, static_cast<double>(largest), "");
    const double width = static_cast<double>(PLOT_WIDTH) / HISTOGRAM_BINS;
    for (int i = 0; i < HISTOGRAM_BINS && cycle.total; i++) {
        const double height = PLOT_HEIGHT * static_cast<double>(bins[i]) / largest;
        out << "<rect class=\"bar\" x=\"" << fixed(LEFT + i * width) << "\" y=\""
            << fixed(TOP + PLOT_HEIGHT - height) << "\" width=\"" << fixed(width - 1)
            << "\" height=\"" << fixed(height) << "\"/>\n";
    }
    auto x_of = [&](int64_t ms) {
        return LEFT + PLOT_WIDTH * std::min(1.0, static_cast<double>(ms - low) / (high - low));
    };
    if (cycle.total) {
        x_label(out, LEFT, ms_text(low));
        x_label(out, LEFT + PLOT_WIDTH,
                ms_text(high) + (cycle.counts.rbegin()->first > high ? "+" : ""));
        for (double percent : {50.0, 95.0}) {
            const double x = x_of(cycle.percentile(percent));
            out << "<line class=\"mark\" x1=\"" << fixed(x) << "\" y1=\"" << TOP << "\" x2=\""
                << fixed(x) << "\" y2=\"" << TOP + PLOT_HEIGHT << "\"/><text x=\""
                << fixed(x < LEFT + PLOT_WIDTH * 0.7 ? x + 3 : x - 3) << "\" text-anchor=\""
                << (x < LEFT + PLOT_WIDTH * 0.7 ? "start" : "end") << "\" y=\""
                << TOP + (percent == 50 ? 9 : 19) << "\">" << (percent == 50 ? "median " : "95% ")
                << ms_text(cycle.percentile(percent)) << "</text>\n";
        }
    }
    close_chart(out);
}

void cell(std::ostringstream &out, const std::string &text, bool number) {
    out << (number ? "<td class=\"n\">" : "<td>") << escaped(text) << "</td>";
}

void group_row(std::ostringstream &out, const GroupFigures &group, bool with_station, bool is_all) {
    out << (is_all ? "<tr class=\"all\">" : "<tr>");
    cell(out, group.program, false);
    if (with_station) {
        cell(out, is_all ? "" : station_label(group), false);
    }
    for (uint64_t count : {group.tested, group.passed, group.failed, group.errors}) {
        cell(out, std::to_string(count), true);
    }
    cell(out, percent_text(group.cycle_pass_rate()), true);
    cell(out, first_pass_text(group), true);
    cell(out, retests_text(group), true);
    cell(out, rate_text(group.boards_per_hour()), true);
    cell(out, ms_text(group.cycle.percentile(50)), true);
    cell(out, ms_text(group.cycle.percentile(95)), true);
    out << "</tr>\n";
}

void head(std::ostringstream &out, const std::vector<std::pair<std::string, bool>> &titles) {
    out << "<thead><tr>";
    for (const auto &title : titles) {
        out << (title.second ? "<th class=\"n\">" : "<th>") << escaped(title.first) << "</th>";
    }
    out << "</tr></thead>\n";
}

} // namespace

void render_html(const Summary &summary, std::ostream &stream) {
    std::ostringstream out;
    out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "style-src 'unsafe-inline'\">\n"
        << "<title>Yield report</title>\n<style>" << STYLE << "</style></head>\n<body>\n"
        << "<h1>Yield report</h1>\n<p class=\"read\" id=\"read\">"
        << escaped(what_was_read(summary)) << "</p>\n";

    const bool with_station = summary.by != GroupBy::program;
    out << "<table id=\"groups\">";
    std::vector<std::pair<std::string, bool>> titles{{"program", false}};
    if (with_station) {
        titles.emplace_back(summary.by == GroupBy::port ? "station port" : "station", false);
    }
    for (const char *title : {"tested", "PASS", "FAIL", "ERROR", "yield", "first pass", "retests",
                              "boards/h", "median", "95%"}) {
        titles.emplace_back(title, true);
    }
    head(out, titles);
    out << "<tbody>\n";
    for (const GroupFigures &group : summary.groups) {
        group_row(out, group, with_station, false);
    }
    if (summary.groups.size() > 1) {
        group_row(out, summary.all, with_station, true);
    }
    out << "</tbody></table>\n";

    yield_chart(out, summary);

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
        if (i >= PAGE_TABLE_ROWS - 1 && summary.failures.size() > PAGE_TABLE_ROWS) {
            rest += row.count;
            continue;
        }
        out << "<tr>";
        cell(out, row.program, false);
        cell(out, row.detail, false);
        cell(out, std::to_string(row.count), true);
        cell(out, percent_text(row.share), true);
        cell(out, percent_text(row.cumulative), true);
        out << "</tr>\n";
    }
    if (rest > 0) {
        out << "<tr>";
        cell(out, "", false);
        cell(out,
             std::to_string(summary.failures.size() - (PAGE_TABLE_ROWS - 1)) + " other details",
             false);
        cell(out, std::to_string(rest), true);
        cell(out, percent_text(static_cast<double>(rest) / summary.all.failed), true);
        cell(out, percent_text(1), true);
        out << "</tr>\n";
    }
    out << "</tbody></table>\n";
    pareto_chart(out, summary);

    out << "<h2>Station errors by kind (ERROR: " << summary.all.errors << ")</h2>\n"
        << "<table id=\"errors\">";
    head(out, {{"kind", false}, {"count", true}, {"share", true}});
    out << "<tbody>\n";
    for (const DetailCount &row : summary.station_errors) {
        out << "<tr>";
        cell(out, row.detail, false);
        cell(out, std::to_string(row.count), true);
        cell(out, percent_text(row.share), true);
        out << "</tr>\n";
    }
    out << "</tbody></table>\n";
    cycle_chart(out, summary);
    out << "</body></html>\n";
    stream << out.str();
}

} // namespace boardreport
