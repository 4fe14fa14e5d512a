/*
 * Turns the text of a log's times into counts of seconds and back, with its own calendar
 * arithmetic. parse_log_time and parse_time_bound both go through parse_time_parts, which reads
 * date, clock and offset from left to right while a shared position moves on, and refuses text
 * left over at the end. The pieces gather in a TimeParts, and the caller's result is written once
 * the whole text has been accepted. civil_text goes the other way, from seconds to a date.
 */
#include "log_time.h"

#include <cstdio>

namespace boardreport {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // Years start in March here, so a leap day is the last day of its year; January and February
    // go to the year before.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // Days since 1 March: for 21 December the month counts as 9, (153 * 9 + 2) / 5 is 275, and 20
    // more days make 295.
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 146097 days make 400 years, and 719468 lie between 0000-03-01 and 1970-01-01, which thus
    // comes out as 0.
    return era * 146097 + day_of_era - 719468;
}

// month must be 1 to 12, as it indexes the table; parse_date tests that before it calls.
int days_in_month(int64_t year, int64_t month) {
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// Reads exactly `width` digits at text[position].
bool digits(std::string_view text, size_t position, size_t width, int64_t &value) {
    if (position + width > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = position; i < position + width; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// "NN:NN" at text[position]: hours and minutes, or an offset's.
bool hours_and_minutes(std::string_view text, size_t position, int64_t &hours, int64_t &minutes) {
    return digits(text, position, 2, hours) && position + 2 < text.size() &&
           text[position + 2] == ':' && digits(text, position + 3, 2, minutes);
}

// The pieces both time forms share.
struct TimeParts {
    int64_t seconds = 0; // wall clock as if UTC
    int64_t offset = 0;
    bool has_offset = false;
    int64_t span = 1;
    int64_t ms = 0; // the fraction of the second, in milliseconds (truncated)
};

// "YYYY-MM-DD" at the start: its day count.
bool parse_date(std::string_view text, int64_t &days) {
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
    // The size test comes before text[4] and text[7] are read; digits checks its own range.
    if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day)) {
        return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
        return false;
    }
    days = days_from_civil(year, month, day);
    return true;
}

// ".250": the fraction of a second at text[position], moving past it.
bool parse_fraction(std::string_view text, size_t &position, int64_t &ms) {
    size_t end = position + 1;
    int64_t scale = 100;
    // At most nine digits are taken; a tenth is left over and the whole text is refused. scale
    // falls 100, 10, 1, 0, so ".2507" gives 200 + 50 + 0 + 0 = 250 ms.
    while (end < text.size() && end - position <= 9 && text[end] >= '0' && text[end] <= '9') {
        ms += (text[end] - '0') * scale;
        scale /= 10;
        end++;
    }
    if (end == position + 1) {
        return false;
    }
    position = end;
    return true;
}

// "THH:MM[:SS[.fff]]" at text[position], moving past it; need_all wants
// the seconds.
bool parse_clock(std::string_view text, bool need_all, size_t &position, TimeParts &parts) {
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t second = 0;
    if (!hours_and_minutes(text, position + 1, hour, minute)) {
        return false;
    }
    position += 6;
    parts.span = 60;
    if (position < text.size() && text[position] == ':') {
        if (!digits(text, position + 1, 2, second)) {
            return false;
        }
        position += 3;
        parts.span = 1;
        if (position < text.size() && text[position] == '.' &&
            !parse_fraction(text, position, parts.ms)) {
            return false;
        }
    } else if (need_all) {
        return false;
    }
    // Second 60 is let in for a leap second and counts as the first second of the next minute.
    if (hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    parts.seconds += hour * 3600 + minute * 60 + second;
    return true;
}

// "Z" or "+HH:MM" at text[position], moving past it.
bool parse_offset(std::string_view text, size_t &position, TimeParts &parts) {
    if (text[position] == 'Z') {
        parts.has_offset = true;
        position++;
        return true;
    }
    int64_t hours = 0;
    int64_t minutes = 0;
    if (!hours_and_minutes(text, position + 1, hours, minutes) || hours > 23 || minutes > 59) {
        return false;
    }
    // Seconds east of UTC, to be subtracted from the wall clock: 14:05:09+01:00 gives 3600 and the
    // instant 13:05:09.
    parts.offset = (hours * 3600 + minutes * 60) * (text[position] == '-' ? -1 : 1);
    parts.has_offset = true;
    position += 6;
    return true;
}

bool parse_time_parts(std::string_view text, bool need_all, TimeParts &parts) {
    int64_t days = 0;
    if (!parse_date(text, days)) {
        return false;
    }
    parts.seconds = days * 86400;
    size_t position = 10;
    parts.span = 86400;
    const bool has_clock =
        position < text.size() && (text[position] == 'T' || (!need_all && text[position] == ' '));
    // A missing clock is an error just when need_all is set; the offset below follows the same
    // rule.
    if (has_clock ? !parse_clock(text, need_all, position, parts) : need_all) {
        return false;
    }
    const bool has_offset =
        position < text.size() &&
        (text[position] == 'Z' || text[position] == '+' || text[position] == '-');
    if (has_offset ? !parse_offset(text, position, parts) : need_all) {
        return false;
    }
    return position == text.size();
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

// A fraction of a second in a bound is read but dropped, as bounds count whole seconds.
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

// seconds may be negative: -1 gives 1969-12-31 and hour 23, since floor_div puts it in the day
// before. Minutes are dropped.
std::string civil_text(int64_t seconds, bool with_hour) {
    // The inverse of days_from_civil.
    int64_t days = floor_div(seconds, 86400);
    const int64_t hour = (seconds - days * 86400) / 3600;
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    // Takes out the leap days gathered so far, so that dividing by 365 gives the year also on the
    // last day of a leap year or of the era.
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t month_index = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    // Months count from March as 0, so 10 and 11 are January and February of the next calendar
    // year.
    const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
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
