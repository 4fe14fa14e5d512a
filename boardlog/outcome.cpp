#include "outcome.h"

namespace boardlog {

namespace {

// The details that are the station's fault, not the board's. A working
// adapter clocks a byte back for every byte of an SPI transfer, whatever
// the board does, so "no reply" means the adapter itself went quiet.
const char *const STATION_FAULTS[] = {
    "no port", "port lost", "no binary mode", "no SPI mode", "no verdict", "no reply",
};

} // namespace

const char *outcome_word(Outcome outcome) {
    switch (outcome) {
    case Outcome::pass:
        return "PASS";
    case Outcome::fail:
        return "FAIL";
    case Outcome::error:
        break;
    }
    return "ERROR";
}

Outcome outcome_of(bool passed, const std::string &detail) {
    for (const char *fault : STATION_FAULTS) {
        if (detail == fault) {
            return Outcome::error;
        }
    }
    return passed ? Outcome::pass : Outcome::fail;
}

} // namespace boardlog
