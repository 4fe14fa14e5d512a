/*
 * Derives the ratios, hourly rates and percentiles that the renderers print from the counts in a
 * GroupFigures or Histogram, with -1 for a figure that has no basis.
 */
#include "summary.h"

#include <algorithm>
#include <cmath>

namespace boardreport {

int64_t Histogram::percentile(double percent) const {
    if (total == 0) {
        return -1;
    }
    // For 5 cycles the median's rank is 2.5 raised to 3. The 1e-9 keeps a product that rounding
    // left just above a whole number from moving up a rank.
    const uint64_t rank = std::max<uint64_t>(
        1, static_cast<uint64_t>(std::ceil(percent / 100.0 * static_cast<double>(total) - 1e-9)));
    uint64_t seen = 0;
    for (const auto &entry : counts) {
        seen += entry.second;
        if (seen >= rank) {
            return entry.first;
        }
    }
    return counts.rbegin()->first;
}

const char *group_by_word(GroupBy grouping) {
    switch (grouping) {
    case GroupBy::program:
        return "program";
    case GroupBy::station:
        return "station";
    case GroupBy::port:
        return "port";
    case GroupBy::lot:
        return "lot";
    case GroupBy::operator_name:
        break;
    }
    return "operator";
}

bool serials_name_boards(std::string_view program) {
    // Matches by prefix, so longer names beginning this way count too.
    return program.compare(0, 9, "loopcheck") == 0;
}

namespace {

double ratio(uint64_t part, uint64_t whole) {
    return whole == 0 ? -1 : static_cast<double>(part) / static_cast<double>(whole);
}

double per_hour(uint64_t count, double seconds) {
    return seconds <= 0 ? -1 : static_cast<double>(count) * 3600.0 / seconds;
}

} // namespace

double GroupFigures::cycle_pass_rate() const {
    return ratio(passed, tested);
}

double GroupFigures::first_pass_yield() const {
    return ratio(first_passed, boards);
}

double GroupFigures::final_yield() const {
    return ratio(final_passed, boards);
}

double GroupFigures::boards_per_hour() const {
    // No boards gives -1 here, whereas cycles_per_hour() gives 0 for no judged cycles in a
    // positive time.
    return tracks_boards && boards > 0 ? per_hour(boards, in_use_seconds) : -1;
}

double GroupFigures::cycles_per_hour() const {
    return per_hour(tested, in_use_seconds);
}

} // namespace boardreport
