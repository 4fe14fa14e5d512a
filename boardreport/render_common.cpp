/*
 * Turns the figures of a Summary into short pieces of wording, as strings with no state kept
 * between calls. The number helpers give "-" for a negative value, and the longer sentences are
 * built from them, from the name lists and from the filters given. The title and the
 * out-of-control sentence pass through visible_text as a whole once assembled, while labels, keys
 * and filter values come back as they were stored. Cutting and measuring count the characters of
 * well-formed UTF-8, so visible_text has to come before text_width and cut_text.
 */
#include "render.h"

#include "station_log.h"

#include <cstdio>

namespace boardreport {

// Takes a fraction of 1, not a percentage: 0.875 gives "87.5%". Rounding to one decimal means
// 0.9996 already reads "100.0%".
std::string percent_text(double fraction) {
    if (fraction < 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", fraction * 100);
    return text;
}

std::string rate_text(double per_hour) {
    if (per_hour < 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", per_hour);
    return text;
}

std::string ms_text(int64_t ms) {
    return ms < 0 ? "-" : std::to_string(ms) + " ms";
}

std::string station_label(const GroupFigures &group) {
    return group.port.empty() ? group.station : group.station + " " + group.port;
}

std::string group_key(GroupBy rows, const GroupFigures &group) {
    switch (rows) {
    case GroupBy::program:
        return "";
    case GroupBy::station:
    case GroupBy::port:
        return station_label(group);
    case GroupBy::lot:
        return group.lot;
    case GroupBy::operator_name:
        // Leaves the switch for the return below it, so a value without a case of its own would
        // also get the operator's name.
        break;
    }
    return group.operator_name;
}

// An empty text counts as a filter not given. The names come back without dashes; what_is_covered
// puts "--" before them.
std::vector<std::pair<std::string, std::string>> filters_given(const Filter &filter) {
    std::vector<std::pair<std::string, std::string>> given;
    const std::pair<const char *, const std::string *> filters[] = {
        {"from", &filter.from_text},  {"to", &filter.to_text}, {"program", &filter.program},
        {"station", &filter.station}, {"lot", &filter.lot},    {"operator", &filter.operator_name}};
    for (const auto &entry : filters) {
        if (!entry.second->empty()) {
            given.emplace_back(entry.first, *entry.second);
        }
    }
    return given;
}

namespace {

// A list of names, cut after `shown` of them with their number.
std::string names_text(const std::vector<std::string> &names, size_t shown) {
    std::string text;
    for (size_t i = 0; i < names.size() && i < shown; i++) {
        text += (i ? ", " : "") + names[i];
    }
    if (names.size() > shown) {
        text += ", … (" + std::to_string(names.size()) + ")";
    }
    return text;
}

} // namespace

std::string what_is_covered(const Summary &summary) {
    std::string text;
    // "2026-12-21 06:00 to 22:00": the minutes as the stations wrote them
    // (the JSON keeps the whole times).
    auto minute = [](const std::string &time) {
        // Drops seconds and whatever follows them. A time too short or without the 'T' is kept
        // whole, since the substr calls rely on that layout.
        return time.size() >= 16 && time[10] == 'T' ? time.substr(0, 10) + " " + time.substr(11, 5)
                                                    : time;
    };
    if (summary.records > 0) {
        const std::string first = minute(summary.first_time);
        const std::string last = minute(summary.last_time);
        // Compared after shortening, so records within one minute give a single time and not a
        // range.
        if (first == last) {
            text = first;
        } else {
            // The first 11 characters are the date and the space after it. A match also proves
            // that last has at least 11 characters, which substr(11) needs in order not to throw.
            const bool same_day = first.size() == 16 && last.compare(0, 11, first, 0, 11) == 0;
            text = first + " to " + (same_day ? last.substr(11) : last);
        }
    } else {
        text = "no records";
    }
    if (!summary.stations.empty()) {
        text += summary.stations.size() == 1 ? "; station " : "; stations ";
        text += names_text(summary.stations, 8);
    }
    if (!summary.programs.empty()) {
        text += summary.programs.size() == 1 ? "; program " : "; programs ";
        text += names_text(summary.programs, 8);
    }
    for (const auto &filter : filters_given(summary.filter)) {
        text += "; --" + filter.first + " " + filter.second;
    }
    // Names and filter values come from outside, so the whole title is escaped at once; the
    // ellipsis of names_text is well-formed UTF-8 and stays as it is.
    return visible_text(text);
}

// Boards are counted by serial number only where it names the board; "-"
// says there is nothing to count.
std::string first_pass_text(const GroupFigures &group) {
    return group.tracks_boards ? percent_text(group.first_pass_yield()) : "-";
}

std::string retests_text(const GroupFigures &group) {
    return group.tracks_boards && group.boards > 0 ? std::to_string(group.retests) : "-";
}

namespace {

// The length of the UTF-8 sequence at text[start] when it is a
// well-formed character (no overlong form, no surrogate, none beyond
// U+10FFFF), else 0.
size_t utf8_length(const std::string &text, size_t start) {
    const auto byte = [&](size_t index) { return static_cast<unsigned char>(text[start + index]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80; // the second byte's range
    unsigned char high = 0xbf;
    // 0xc0 and 0xc1 could only begin overlong forms, so two-byte leads start at 0xc2.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // Only the second byte's range depends on the lead: after 0xe0 a byte below 0xa0 would be
        // overlong, and after 0xed one above 0x9f would be a surrogate.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // After 0xf0 a second byte below 0x90 would be overlong; after 0xf4 one above 0x8f would
        // pass U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The length is tested first, so that a character cut off by the end of the text is refused
    // before its missing bytes are read.
    if (start + length > text.size() || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t index = 2; index < length; index++) {
        if (byte(index) < 0x80 || byte(index) > 0xbf) {
            return 0;
        }
    }
    return length;
}

bool is_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

} // namespace

std::string visible_text(const std::string &text) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        const size_t length = utf8_length(text, pos);
        // A C1 control (U+0080 to U+009F) is a terminal's command too.
        const bool control_c1 =
            length == 2 && lead == 0xc2 && static_cast<unsigned char>(text[pos + 1]) < 0xa0;
        if (length == 0 || control_c1 || station_log::is_escaped_byte(lead)) {
            // A malformed sequence loses only its first byte to the escape, and reading resumes at
            // the next one: 0xe2 followed by "A" gives \xe2 and then a plain A. A C1 control is
            // well-formed, so both its bytes are escaped together.
            const size_t escaped = control_c1 ? 2 : 1;
            for (size_t index = 0; index < escaped; index++) {
                station_log::append_escaped_byte(shown,
                                                 static_cast<unsigned char>(text[pos + index]));
            }
            pos += escaped;
        } else {
            shown.append(text, pos, length);
            pos += length;
        }
    }
    return shown;
}

// Counts the bytes that begin a character, which is right only for well-formed UTF-8. It gives
// characters, not columns on a screen.
size_t text_width(const std::string &shown) {
    size_t characters = 0;
    for (char byte : shown) {
        characters += is_continuation(byte) ? 0 : 1;
    }
    return characters;
}

std::string cut_text(const std::string &shown, size_t characters) {
    if (text_width(shown) <= characters) {
        return shown;
    }
    size_t end = 0;
    // Keeps one character fewer than the limit, leaving room for the ellipsis: "abcdef" cut to 4
    // gives "abc…". Written as kept + 1 because characters - 1 would wrap round at 0.
    for (size_t kept = 0; kept + 1 < characters; kept++) {
        // Steps over one whole character, its first byte and then its continuation bytes, so the
        // cut never falls inside one.
        do {
            end++;
        } while (end < shown.size() && is_continuation(shown[end]));
    }
    return shown.substr(0, end) + "…";
}

std::string out_of_control_text(const OutOfControl &point) {
    std::string text = point.program + " " + point.period;
    // An empty station leaves the words "at station" out, and the sentence goes straight on to the
    // rate.
    if (!point.station.empty()) {
        text += " at station " + point.station;
    }
    text += point.by_cycles ? ": pass rate " : ": first-pass yield ";
    text += percent_text(point.value);
    text += point.below ? " below the lower limit " : " above the upper limit ";
    return visible_text(text + percent_text(point.limit));
}

std::string what_was_read(const Summary &summary) {
    std::string text;
    // Unread logs come first, before the counts, since they qualify every figure that follows.
    if (!summary.unread_files.empty()) {
        text += std::to_string(summary.unread_files.size()) +
                (summary.unread_files.size() == 1 ? " log could not be read and is not in "
                                                    "these figures; "
                                                  : " logs could not be read and are not in "
                                                    "these figures; ");
    }
    text += std::to_string(summary.files.size()) +
            (summary.files.size() == 1 ? " log, " : " logs, ") + std::to_string(summary.records) +
            " records";
    // Without records there is no first or last time to name.
    if (summary.records > 0) {
        text += " from " + summary.first_time + " to " + summary.last_time;
    }
    if (summary.filtered_out > 0) {
        text += ", " + std::to_string(summary.filtered_out) + " left out by the filters";
    }
    if (!summary.repeated_files.empty()) {
        text += ", " + std::to_string(summary.repeated_files.size()) +
                (summary.repeated_files.size() == 1 ? " log named twice, read once"
                                                    : " logs named twice, read once");
    }
    if (summary.malformed > 0) {
        text += ", " + std::to_string(summary.malformed) + " malformed lines skipped";
    }
    return text;
}

} // namespace boardreport
