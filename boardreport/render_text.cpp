// The terminal summary: plain columns, numbers to the right.
#include "render.h"

#include <algorithm>

namespace boardreport {

namespace {

struct Column {
    std::string title;
    bool right;
};

void print_table(std::ostream &out, const std::vector<Column> &columns,
                 const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> widths;
    widths.reserve(columns.size());
    for (const Column &column : columns) {
        widths.push_back(column.title.size());
    }
    for (const auto &row : rows) {
        for (size_t i = 0; i < row.size(); i++) {
            widths[i] = std::max(widths[i], visible_text(row[i]).size());
        }
    }
    auto print_row = [&](const std::vector<std::string> &cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); i++) {
            const std::string cell = visible_text(cells[i]);
            const std::string pad(widths[i] - cell.size(), ' ');
            line += i == 0 ? "" : "  ";
            line += columns[i].right ? pad + cell : cell + pad;
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out << line << '\n';
    };
    std::vector<std::string> titles;
    titles.reserve(columns.size());
    for (const Column &column : columns) {
        titles.push_back(column.title);
    }
    print_row(titles);
    for (const auto &row : rows) {
        print_row(row);
    }
}

std::vector<std::string> group_row(const GroupFigures &group, bool with_station) {
    std::vector<std::string> row{group.program};
    if (with_station) {
        row.push_back(station_label(group));
    }
    const std::string boards =
        group.tracks_boards && group.boards > 0 ? std::to_string(group.boards) : "-";
    const std::vector<std::string> figures{std::to_string(group.tested),
                                           std::to_string(group.passed),
                                           std::to_string(group.failed),
                                           std::to_string(group.errors),
                                           boards,
                                           first_pass_text(group),
                                           group.tracks_boards ? percent_text(group.final_yield())
                                                               : "-",
                                           percent_text(group.cycle_pass_rate()),
                                           retests_text(group),
                                           rate_text(group.boards_per_hour()),
                                           rate_text(group.cycles_per_hour()),
                                           ms_text(group.cycle.percentile(50)),
                                           ms_text(group.cycle.percentile(95))};
    row.insert(row.end(), figures.begin(), figures.end());
    return row;
}

// The periods outside their control limits, one a line.
void out_of_control_text(const Summary &summary, std::ostream &out) {
    if (!summary.out_of_control.empty()) {
        out << "\nOut of control\n";
        for (const OutOfControl &point : summary.out_of_control) {
            out << visible_text(point.program) << " " << point.period;
            if (!point.station.empty()) {
                out << " at station " << visible_text(point.station);
            }
            out << ": " << (point.by_cycles ? "pass rate " : "first-pass yield ")
                << percent_text(point.value)
                << (point.below ? " below the lower limit " : " above the upper limit ")
                << percent_text(point.limit) << "\n";
        }
    }
}

} // namespace

void render_text(const Summary &summary, std::ostream &out) {
    out << "boardreport: " << what_was_read(summary) << "\n";
    if (summary.nothing_matched()) {
        out << "No record matches the filters.\n";
    }
    out << "\n";
    const bool with_station = summary.by != GroupBy::program;
    std::vector<Column> columns{{"program", false}};
    if (with_station) {
        columns.push_back({summary.by == GroupBy::port      ? "station port"
                           : summary.by == GroupBy::station ? "station"
                                                            : group_by_word(summary.by),
                           false});
    }
    const Column figures[] = {{"tested", true},   {"PASS", true},      {"FAIL", true},
                              {"ERROR", true},    {"boards", true},    {"first pass", true},
                              {"final", true},    {"pass rate", true}, {"retests", true},
                              {"boards/h", true}, {"cycles/h", true},  {"median", true},
                              {"95%", true}};
    columns.insert(columns.end(), std::begin(figures), std::end(figures));
    std::vector<std::vector<std::string>> rows;
    for (const GroupFigures &group : summary.groups) {
        rows.push_back(group_row(group, with_station));
    }
    if (summary.groups.size() > 1) {
        rows.push_back(group_row(summary.all, with_station));
        if (with_station) {
            rows.back()[1] = "";
        }
    }
    print_table(out, columns, rows);

    out << "\nFailures by detail (FAIL: " << summary.all.failed << ")\n";
    rows.clear();
    for (const DetailCount &row : summary.failures) {
        rows.push_back({row.program, row.detail, std::to_string(row.count), percent_text(row.share),
                        percent_text(row.cumulative)});
    }
    if (rows.empty()) {
        out << "none\n";
    } else {
        print_table(out,
                    {{"program", false},
                     {"detail", false},
                     {"count", true},
                     {"share", true},
                     {"cumulative", true}},
                    rows);
    }

    out << "\nStation errors by kind (ERROR: " << summary.all.errors << ")\n";
    rows.clear();
    for (const DetailCount &row : summary.station_errors) {
        rows.push_back({row.detail, std::to_string(row.count), percent_text(row.share)});
    }
    if (rows.empty()) {
        out << "none\n";
    } else {
        print_table(out, {{"kind", false}, {"count", true}, {"share", true}}, rows);
    }
    out_of_control_text(summary, out);
}

} // namespace boardreport
