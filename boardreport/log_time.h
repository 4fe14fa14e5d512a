// The log's times: boardlog writes local ISO 8601 with the station's UTC
// offset; the report needs the instant (to order a board's tests) and the
// station's wall clock (to put a cycle in its hour).
#ifndef BOARDREPORT_LOG_TIME_H
#define BOARDREPORT_LOG_TIME_H

#include <cstdint>
#include <string>
#include <string_view>

namespace boardreport {

// "2026-12-21T14:05:09+01:00" (fractions of a second and "Z" allowed).
struct Moment {
    int64_t utc_ms = 0;        // the instant, to the millisecond
    int64_t local_seconds = 0; // the station's wall clock, counted as if UTC
};
bool parse_log_time(std::string_view text, Moment &moment);

// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or a full time, a space allowed for the T,
// the offset optional. Without an offset it means the stations' wall clock.
// span_seconds is the length of the unit given last (a day, a minute, a
// second), so that "--to 2026-12-21" takes in the whole day.
struct TimeBound {
    int64_t seconds = 0;
    bool has_offset = false;
    int64_t span_seconds = 1;
};
bool parse_time_bound(std::string_view text, TimeBound &bound);

// Division that rounds toward minus infinity: the hour of a second before
// 1970 is the hour it is in, not the one after.
inline int64_t floor_div(int64_t value, int64_t divisor) {
    return value / divisor - (value % divisor != 0 && (value < 0) != (divisor < 0));
}

// The civil date and time of a count of seconds (local_seconds above):
// "2026-12-21" or, with the hour, "2026-12-21 14:00".
std::string civil_text(int64_t seconds, bool with_hour);

} // namespace boardreport

#endif
