// The report's three forms, one file each; each reads the Summary only.
#ifndef BOARDREPORT_RENDER_H
#define BOARDREPORT_RENDER_H

#include "summary.h"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace boardreport {

void render_text(const Summary &summary, std::ostream &out);    // render_text.cpp
void render_json(const Summary &summary, std::ostream &out);    // render_json.cpp
void render_html(const Summary &summary, std::ostream &stream); // render_html.cpp

// Shared wording (render_common.cpp).
std::string percent_text(double fraction);            // "87.5%", "-" when negative
std::string rate_text(double per_hour);               // "112.5", "-" when negative
std::string ms_text(int64_t ms);                      // "2210 ms", "-" when negative
std::string station_label(const GroupFigures &group); // "host" or "host port"
// The row's key besides its program: station, station and port, lot or
// operator; "" when the rows are programs.
std::string group_key(GroupBy rows, const GroupFigures &group);
// The filters given, as option name and value ("lot", "WO-1002"), in the
// order of the options.
std::vector<std::pair<std::string, std::string>> filters_given(const Filter &filter);
// What the report covers, for a title: its period, stations, programs and
// every filter given.
std::string what_is_covered(const Summary &summary);
std::string first_pass_text(const GroupFigures &group);
std::string retests_text(const GroupFigures &group);
// Text as every form of the report shows it: valid UTF-8 with no control.
// A control byte (C0, DEL), a C1 control's two bytes and each byte that is
// not part of a well-formed UTF-8 character become \xNN, lower-case, as
// boardlog writes control bytes.
std::string visible_text(const std::string &text);
// The characters of visible text, for alignment.
size_t text_width(const std::string &shown);
// Visible text of at most `characters` characters, cut ones ending in an
// ellipsis.
std::string cut_text(const std::string &shown, size_t characters);
std::string what_was_read(const Summary &summary); // the summary's first line
// "loopcheck-ft2232 2026-12-21 14:00-15:00 at station st2: first-pass
// yield 75.0% below the lower limit 91.5%"
std::string out_of_control_text(const OutOfControl &point);

} // namespace boardreport

#endif
