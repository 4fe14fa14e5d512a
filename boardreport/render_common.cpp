#include "render.h"

#include "station_log.h"

#include <cstdio>

namespace boardreport {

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

// Boards are counted by serial number only where it names the board; "-"
// says there is nothing to count.
std::string first_pass_text(const GroupFigures &group) {
    return group.tracks_boards ? percent_text(group.first_pass_yield()) : "-";
}

std::string retests_text(const GroupFigures &group) {
    return group.tracks_boards && group.boards > 0 ? std::to_string(group.retests) : "-";
}

std::string visible_text(const std::string &text) {
    std::string shown;
    for (unsigned char byte : text) {
        if (station_log::is_escaped_byte(byte)) {
            station_log::append_escaped_byte(shown, byte);
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

std::string what_was_read(const Summary &summary) {
    std::string text;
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
