// The terminal summary: plain columns, numbers to the right.
#include "render.h"

#include <algorithm>

namespace boardreport {

namespace {

// A right-aligned column is padded before the text, any other after it.
struct Column {
    std::string title;
    bool right;
};

// Works in two passes, since no line can be padded before the widest cell of each column is known.
// A row may have fewer cells than there are columns but never more: widths and columns are indexed
// by cell without a check.
void print_table(std::ostream &out, const std::vector<Column> &columns,
                 const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> widths;
    widths.reserve(columns.size());
    for (const Column &column : columns) {
        // Bytes stand for the width here, which holds for the plain ASCII titles of this program's
        // tables.
        widths.push_back(column.title.size());
    }
    for (const auto &row : rows) {
        for (size_t i = 0; i < row.size(); i++) {
            // Measures the text as it will be printed, not as it is stored. print_row subtracts
            // the cell's width from this one, and if the two were measured differently the
            // unsigned difference could wrap to a huge pad.
            widths[i] = std::max(widths[i], text_width(visible_text(row[i])));
        }
    }
    auto print_row = [&](const std::vector<std::string> &cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); i++) {
            const std::string cell = visible_text(cells[i]);
            // Under the title "tested", 6 wide, the cell "42" gets a pad of 4 and is printed as
            // four spaces and 42.
            const std::string pad(widths[i] - text_width(cell), ' ');
            line += i == 0 ? "" : "  ";
            line += columns[i].right ? pad + cell : cell + pad;
        }
        // Padding after a last left-aligned or empty cell would otherwise leave blanks at the end
        // of the line.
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

// The cells must stay in the order of the columns in groups_table(), which nothing checks: a
// figure added here needs its title at the same place there.
std::vector<std::string> group_row(const GroupFigures &group, GroupBy rows, bool with_station) {
    std::vector<std::string> row{group.program};
    if (with_station) {
        row.push_back(group_key(rows, group));
    }
    // A dash stands for no boards as well as for a program whose serials name none; the JSON keeps
    // these apart as 0 and null.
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

// Grouped by program alone, the second column would have nothing to add to the first, so neither
// its title nor its cell is made. group_row() gets the same flag to keep the two in step.
void groups_table(std::ostream &out, const Summary &summary) {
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
    rows.reserve(summary.groups.size() + 1);
    for (const GroupFigures &group : summary.groups) {
        rows.push_back(group_row(group, summary.by, with_station));
    }
    // With a single group the total would only repeat the row above it. With none, the table is
    // its title line alone.
    if (summary.groups.size() > 1) {
        rows.push_back(group_row(summary.all, summary.by, with_station));
        if (with_station) {
            // The total spans every station, port, lot or operator, so its key cell is blank.
            // Index 1 is that cell only when with_station is set; otherwise it would be the tested
            // count.
            rows.back()[1] = "";
        }
    }
    print_table(out, columns, rows);
}

// The failures by detail and the station errors by kind.
void details_tables(std::ostream &out, const Summary &summary) {
    out << "\nFailures by detail (FAIL: " << summary.all.failed << ")\n";
    std::vector<std::vector<std::string>> rows;
    rows.reserve(summary.failures.size());
    for (const DetailCount &row : summary.failures) {
        rows.push_back({row.program, row.detail, std::to_string(row.count), percent_text(row.share),
                        percent_text(row.cumulative)});
    }
    // One word replaces a table that would have titles and no rows.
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
    // The vector is reused. Five-cell failure rows left in it would run past the three columns of
    // the next table.
    rows.clear();
    for (const DetailCount &row : summary.station_errors) {
        // The program is empty for station errors, so it has no column here.
        rows.push_back({row.detail, std::to_string(row.count), percent_text(row.share)});
    }
    if (rows.empty()) {
        out << "none\n";
    } else {
        print_table(out, {{"kind", false}, {"count", true}, {"share", true}}, rows);
    }
}

} // namespace

void render_text(const Summary &summary, std::ostream &out) {
    out << "boardreport: " << what_was_read(summary) << "\n";
    // Said only when a filter removed every good record, not when the logs held none. The tables
    // follow either way.
    if (summary.nothing_matched()) {
        out << "No record matches the filters.\n";
    }
    out << "\n";
    groups_table(out, summary);
    details_tables(out, summary);
    // Unlike the details, this section is left out entirely when it has nothing to list.
    if (!summary.out_of_control.empty()) {
        out << "\nOut of control\n";
        for (const OutOfControl &point : summary.out_of_control) {
            out << out_of_control_text(point) << "\n";
        }
    }
}

} // namespace boardreport
