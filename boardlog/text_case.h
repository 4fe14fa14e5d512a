// Letter case for the names boardlog compares: program names, COM names and
// the device tree's identifiers, all ASCII. boardlog sets no locale, so
// only A..Z and a..z change; every other byte stays as it is.
//
//   lower(text)  -> text with A..Z as a..z
//   upper(text)  -> text with a..z as A..Z
#ifndef BOARDLOG_TEXT_CASE_H
#define BOARDLOG_TEXT_CASE_H

#include <algorithm>
#include <cctype>
#include <string>

namespace boardlog {

inline std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    return text;
}

inline std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::toupper(letter)); });
    return text;
}

} // namespace boardlog

#endif
