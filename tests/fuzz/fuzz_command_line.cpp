// Fuzzes the testers' command-line parsing: station_parse_command_line with
// each program's option string, port letter and help text, fed with
// command lines cut from the fuzzer's bytes (words split at zero bytes).
//
// The parser ends the program with exit() on an option error; the fuzz
// build links with --wrap=exit so that such an ending comes back here (by
// longjmp, past nothing that needs unwinding: the parser is plain C) and
// the next input can run. Every such ending must be status -1.
#include "../../loopcheck/help.h"
#include "../../tiltcheck/help.h"
#include "station.h"

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" void __real_exit(int status);

namespace {

std::jmp_buf back_here;
bool parsing = false;
int exit_status = 0;
// Where the parser leaves its heap copies; static so that they survive
// the jump back.
char *port_name = nullptr;
char *speed_text = nullptr;

void tiltcheck_help(const char *) {
    print_help();
}

void loopcheck_help(const char *program_name) {
    loopcheck_usage(program_name);
}

// The programs' own settings (tiltcheck.cpp and loopcheck.cpp).
const StationOptions TILTCHECK = {"+ms:p:", 'p', tiltcheck_help};
const StationOptions LOOPCHECK = {"+ms:d:", 'd', loopcheck_help};

const size_t MAX_WORDS = 64;

void check(bool holds) {
    if (!holds) {
        abort();
    }
}

} // namespace

extern "C" void __wrap_exit(int status) {
    if (parsing) {
        parsing = false;
        exit_status = status;
        std::longjmp(back_here, 1);
    }
    __real_exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool tilt = (data[0] & 1) == 0;
    std::vector<std::string> words = {tilt ? "tiltcheck" : "loopcheck-mcp2200"};
    std::string word;
    for (size_t i = 1; i < size && words.size() < MAX_WORDS; i++) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (size > 1 && words.size() < MAX_WORDS) {
        words.push_back(word);
    }
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    port_name = nullptr;
    speed_text = nullptr;
    optind = 0; // glibc starts a fresh scan, '+' and all
    exit_status = 0;
    if (setjmp(back_here) == 0) {
        parsing = true;
        station_parse_command_line(argc, argv.data(), tilt ? &TILTCHECK : &LOOPCHECK, &port_name,
                                   &speed_text);
        parsing = false;
        // Parsed: both texts are there, and the speed defaults.
        check(port_name != nullptr && speed_text != nullptr);
        check(strlen(port_name) < size && strlen(speed_text) < size + 7);
    } else {
        check(exit_status == -1);
    }
    free(port_name);
    free(speed_text);
    return 0;
}
