// The speed text as the operator typed it, read as a baud rate. Shared by
// the platform bindings, so that one text is refused or taken alike on every
// station: digits only (no sign, blank, prefix or trailing text), at least 1,
// and no more than `limit`, the largest rate the platform's type holds.
#ifndef LINK_SPEED_H
#define LINK_SPEED_H

inline bool link_parse_speed(const char *text, unsigned long long limit, unsigned long long *rate) {
    unsigned long long value = 0;
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    for (const char *digit = text; *digit != '\0'; digit++) {
        if (*digit < '0' || *digit > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(*digit - '0');
        if (value > limit) {
            return false;
        }
    }
    *rate = value;
    return value >= 1;
}

#endif
