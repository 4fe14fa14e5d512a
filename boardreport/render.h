// The report's three forms, one file each; each reads the Summary only.
#ifndef BOARDREPORT_RENDER_H
#define BOARDREPORT_RENDER_H

#include "summary.h"

#include <ostream>
#include <string>

namespace boardreport {

void render_text(const Summary &summary, std::ostream &out);    // render_text.cpp
void render_json(const Summary &summary, std::ostream &out);    // render_json.cpp
void render_html(const Summary &summary, std::ostream &stream); // render_html.cpp

// Shared wording (render_common.cpp).
std::string percent_text(double fraction);            // "87.5%", "-" when negative
std::string rate_text(double per_hour);               // "112.5", "-" when negative
std::string ms_text(int64_t ms);                      // "2210 ms", "-" when negative
std::string station_label(const GroupFigures &group); // "host" or "host port"
std::string first_pass_text(const GroupFigures &group);
std::string retests_text(const GroupFigures &group);
// Control bytes as \xNN, as boardlog writes them: a terminal never gets one.
std::string visible_text(const std::string &text);
std::string what_was_read(const Summary &summary); // the summary's first line

} // namespace boardreport

#endif
