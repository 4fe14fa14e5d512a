#include "log_time.h"

#include <cstdio>

namespace boardreport {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

int days_in_month(int64_t year, int64_t month) {
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// Reads exactly `width` digits at text[at].
bool digits(std::string_view text, size_t at, size_t width, int64_t &value) {
    if (at + width > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = at; i < at + width; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// The pieces both time forms share. Returns the position after what it read.
struct TimeParts {
    int64_t seconds = 0; // wall clock as if UTC
    int64_t offset = 0;
    bool has_offset = false;
    int64_t span = 1;
    int64_t ms = 0; // the fraction of the second, in milliseconds (truncated)
};

bool parse_time_parts(std::string_view text, bool need_all, TimeParts &parts) {
    int64_t year, month, day, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day)) {
        return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
        return false;
    }
    size_t at = 10;
    parts.span = 86400;
    if (at < text.size() && (text[at] == 'T' || (!need_all && text[at] == ' '))) {
        if (!digits(text, at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, minute)) {
            return false;
        }
        at += 6;
        parts.span = 60;
        if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, second)) {
                return false;
            }
            at += 3;
            parts.span = 1;
            if (at < text.size() && text[at] == '.') {
                size_t end = at + 1;
                int64_t scale = 100;
                while (end < text.size() && end - at <= 9 && text[end] >= '0' && text[end] <= '9') {
                    parts.ms += (text[end] - '0') * scale;
                    scale /= 10;
                    end++;
                }
                if (end == at + 1) {
                    return false;
                }
                at = end;
            }
        } else if (need_all) {
            return false;
        }
        if (hour > 23 || minute > 59 || second > 60) {
            return false;
        }
    } else if (need_all) {
        return false;
    }
    if (at < text.size() && text[at] == 'Z') {
        parts.has_offset = true;
        at++;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int64_t offset_hours, offset_minutes;
        if (!digits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() ||
            text[at + 3] != ':' || !digits(text, at + 4, 2, offset_minutes) || offset_hours > 23 ||
            offset_minutes > 59) {
            return false;
        }
        parts.offset = (offset_hours * 3600 + offset_minutes * 60) * (text[at] == '-' ? -1 : 1);
        parts.has_offset = true;
        at += 6;
    } else if (need_all) {
        return false;
    }
    if (at != text.size()) {
        return false;
    }
    parts.seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

} // namespace

bool parse_log_time(std::string_view text, Moment &moment) {
    TimeParts parts;
    if (!parse_time_parts(text, true, parts)) {
        return false;
    }
    moment.local_seconds = parts.seconds;
    moment.utc_ms = (parts.seconds - parts.offset) * 1000 + parts.ms;
    return true;
}

bool parse_time_bound(std::string_view text, TimeBound &bound) {
    TimeParts parts;
    if (!parse_time_parts(text, false, parts)) {
        return false;
    }
    bound.seconds = parts.seconds - parts.offset;
    bound.has_offset = parts.has_offset;
    bound.span_seconds = parts.span;
    return true;
}

std::string civil_text(int64_t seconds, bool with_hour) {
    // The inverse of days_from_civil.
    int64_t days = floor_div(seconds, 86400);
    const int64_t hour = (seconds - days * 86400) / 3600;
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t mp = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = year_of_era + era * 400 + (month <= 2);
    char text[96];
    if (with_hour) {
        std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:00",
                      static_cast<long long>(year), static_cast<long long>(month),
                      static_cast<long long>(day), static_cast<long long>(hour));
    } else {
        std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                      static_cast<long long>(month), static_cast<long long>(day));
    }
    return text;
}

} // namespace boardreport
