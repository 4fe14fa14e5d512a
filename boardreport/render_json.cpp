// The summary as JSON, for a line's own systems: numbers as numbers, null
// where there is nothing to divide by.
#include "render.h"

#include <cstdio>
#include <cstdlib>

namespace boardreport {

namespace {

// Shown as the terminal shows it (visible_text): valid UTF-8 whatever the
// log holds, with no control character to escape.
std::string quoted(const std::string &text) {
    // The quotation mark and the backslash are the only printable characters JSON requires
    // escaped, so the name a"b is written "a\"b". Going byte by byte is sound because neither
    // value occurs inside a multi-byte UTF-8 sequence.
    std::string out = "\"";
    for (char byte : visible_text(text)) {
        if (byte == '"' || byte == '\\') {
            out += '\\';
        }
        out += byte;
    }
    return out + "\"";
}

// A negative value is how the figures say there was nothing to divide by, and it becomes null.
// Zero stays a number: a group that passed 0 of 5 cycles prints 0, a group with no judged cycle
// prints null.
std::string number(double value) {
    if (value < 0) {
        return "null";
    }
    // The shortest text that reads back as the same double.
    char text[40];
    // Starting at 15 digits keeps 0.9 as 0.9. Two thirds fails the comparison at 15 digits and
    // stops at 16, as 0.6666666666666666. Seventeen digits identify any double, so the last pass
    // leaves an exact text.
    for (int digits = 15; digits <= 17; digits++) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) {
            break;
        }
    }
    return text;
}

// percentile() returns -1 for a histogram without cycles; a time of 0 ms is still printed as 0.
std::string ms(int64_t value) {
    return value < 0 ? "null" : std::to_string(value);
}

// Every key in every row; null where it does not apply.
void write_group(std::ostream &out, const GroupFigures &group, const char *indent) {
    // Ends without a comma or newline, because the caller separates the rows. The indent is empty
    // for the "all" row, which follows its key on the same line.
    out << indent << "{\"program\": " << quoted(group.program)
        << ", \"station\": " << quoted(group.station) << ", \"port\": " << quoted(group.port)
        << ", \"lot\": " << quoted(group.lot) << ", \"operator\": " << quoted(group.operator_name)
        << ", \"tested\": " << group.tested << ", \"pass\": " << group.passed
        << ", \"fail\": " << group.failed << ", \"error\": " << group.errors
        << ", \"cycle_pass_rate\": " << number(group.cycle_pass_rate());
    // Where serials name no boards, zeros would read as "no boards made", so the figures are null.
    // Both branches must list the same six keys: a key added to one has to be added to the other.
    if (group.tracks_boards) {
        out << ", \"boards\": " << group.boards
            << ", \"first_pass_yield\": " << number(group.first_pass_yield())
            << ", \"final_yield\": " << number(group.final_yield())
            << ", \"retests\": " << group.retests
            << ", \"error_only_boards\": " << group.error_only_boards
            << ", \"judged_without_serial\": " << group.judged_without_serial;
    } else {
        out << ", \"boards\": null, \"first_pass_yield\": null, \"final_yield\": null, "
               "\"retests\": null, \"error_only_boards\": null, \"judged_without_serial\": null";
    }
    // 5400 seconds in use give 1.5 hours. With no time in use the hours are 0, while both hourly
    // rates are null, since per_hour() refuses to divide by zero.
    out << ", \"in_use_hours\": " << number(group.in_use_seconds / 3600)
        << ", \"boards_per_hour\": " << number(group.boards_per_hour())
        << ", \"cycles_per_hour\": " << number(group.cycles_per_hour())
        << ", \"cycle_ms_median\": " << ms(group.cycle.percentile(50))
        << ", \"cycle_ms_p95\": " << ms(group.cycle.percentile(95)) << "}";
}

// Without with_program the "program" key is left out altogether rather than set to null; the
// station errors are written this way because they belong to no single program.
void write_details(std::ostream &out, const std::vector<DetailCount> &rows, bool with_program) {
    out << "[";
    // The separator is written before each row and gains its comma only after the first, so no
    // comma trails the last row, which JSON would reject.
    const char *separator = "\n";
    for (const DetailCount &row : rows) {
        out << separator << "    {";
        if (with_program) {
            out << "\"program\": " << quoted(row.program) << ", ";
        }
        out << "\"detail\": " << quoted(row.detail) << ", \"count\": " << row.count
            << ", \"share\": " << number(row.share)
            << ", \"cumulative\": " << number(row.cumulative) << "}";
        separator = ",\n";
    }
    out << (rows.empty() ? "]" : "\n  ]");
}

// The page's title: what the report covers, in words.
void write_title(std::ostream &out, const Summary &summary) {
    out << "  \"report\": " << quoted("Yield report, " + what_is_covered(summary)) << ",\n";
}

// A size above 1 means an entry already follows the opening bracket. Even an empty text adds its
// two quotation marks, so the test holds from the second entry on: "a" and "" give ["a", ""].
std::string text_list(const std::vector<std::string> &texts) {
    std::string list = "[";
    for (const std::string &text : texts) {
        list += (list.size() > 1 ? ", " : "") + quoted(text);
    }
    return list + "]";
}

// An empty filter text means that no such filter was given, which null tells apart from a value.
std::string quoted_or_null(const std::string &text) {
    return text.empty() ? "null" : quoted(text);
}

// What the report covers and what it could not read.
void write_coverage(std::ostream &out, const Summary &summary) {
    // Only the names go into the JSON; the reason a log was unread and the name it repeats stay in
    // the Summary.
    std::vector<std::string> unread;
    std::vector<std::string> repeated;
    for (const Summary::Unread &log : summary.unread_files) {
        unread.push_back(log.file);
    }
    for (const Summary::Repeat &log : summary.repeated_files) {
        repeated.push_back(log.file);
    }
    const Filter &filter = summary.filter;
    out << ",\n  \"unread_logs\": " << text_list(unread)
        << ",\n  \"repeated_logs\": " << text_list(repeated)
        << ",\n  \"refused_logs\": " << text_list(summary.refused_files)
        << ",\n  \"out_of_order_logs\": " << text_list(summary.out_of_order_files)
        << ",\n  \"stations\": " << text_list(summary.stations)
        << ",\n  \"programs\": " << text_list(summary.programs)
        << ",\n  \"filters\": {\"from\": " << quoted_or_null(filter.from_text)
        << ", \"to\": " << quoted_or_null(filter.to_text)
        << ", \"program\": " << quoted_or_null(filter.program)
        << ", \"station\": " << quoted_or_null(filter.station)
        << ", \"lot\": " << quoted_or_null(filter.lot)
        << ", \"operator\": " << quoted_or_null(filter.operator_name)
        << "},\n  \"nothing_matched\": " << (summary.nothing_matched() ? "true" : "false");
}

} // namespace

// After the title, which ends with a comma, each part begins with the comma that ends the part
// before it. A new member should follow the same pattern, or the commas double or go missing.
void render_json(const Summary &summary, std::ostream &out) {
    out << "{\n";
    write_title(out, summary);
    out << "  \"logs\": [";
    const char *separator = "";
    for (const std::string &file : summary.files) {
        out << separator << quoted(file);
        separator = ", ";
    }
    // These two times are those of the first and last record inside the filter; the bounds asked
    // for are under "filters". Without records there are no such times, hence null.
    out << "],\n  \"records\": " << summary.records << ",\n  \"malformed\": " << summary.malformed
        << ",\n  \"filtered_out\": " << summary.filtered_out
        << ",\n  \"from\": " << (summary.records ? quoted(summary.first_time) : "null")
        << ",\n  \"to\": " << (summary.records ? quoted(summary.last_time) : "null");
    write_coverage(out, summary);
    // The word comes from a fixed set in group_by_word(), so it needs no escaping.
    out << ",\n  \"grouped_by\": \"" << group_by_word(summary.by)
        << "\",\n  \"session_gap_seconds\": " << summary.gap_seconds << ",\n  \"groups\": [";
    // The one pointer serves each list in turn and still holds a comma from the list before;
    // without this reset the next list would open with one.
    separator = "\n";
    for (const GroupFigures &group : summary.groups) {
        out << separator;
        write_group(out, group, "    ");
        separator = ",\n";
    }
    out << (summary.groups.empty() ? "]" : "\n  ]") << ",\n  \"all\": ";
    write_group(out, summary.all, "");
    out << ",\n  \"failures\": ";
    write_details(out, summary.failures, true);
    out << ",\n  \"station_errors\": ";
    write_details(out, summary.station_errors, false);
    out << ",\n  \"yield_by\": \"" << (summary.periods_are_days ? "day" : "hour")
        << "\",\n  \"periods\": [";
    separator = "\n";
    for (const Period &period : summary.periods) {
        out << separator << "    {\"period\": " << quoted(period.label)
            << ", \"pass\": " << period.passed << ", \"fail\": " << period.failed << "}";
        separator = ",\n";
    }
    out << (summary.periods.empty() ? "]" : "\n  ]") << ",\n  \"out_of_control\": [";
    separator = "\n";
    // The figure is named by the same key that the group rows use, and value and limit are
    // fractions as there: 0.71, not 71.
    for (const OutOfControl &point : summary.out_of_control) {
        out << separator << "    {\"program\": " << quoted(point.program)
            << ", \"station\": " << quoted(point.station)
            << ", \"period\": " << quoted(point.period) << ", \"figure\": \""
            << (point.by_cycles ? "cycle_pass_rate" : "first_pass_yield")
            << "\", \"value\": " << number(point.value) << ", \"limit\": " << number(point.limit)
            << ", \"side\": \"" << (point.below ? "below" : "above") << "\"}";
        separator = ",\n";
    }
    out << (summary.out_of_control.empty() ? "]" : "\n  ]") << "\n}\n";
}

} // namespace boardreport
