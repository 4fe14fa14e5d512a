/*
 * Turns the command line into a port name and a speed text, ends the program on Esc at a prompt,
 * and opens the port for a test cycle. Parsing comes first, since station_open_port uses both
 * texts as they stand. The speed stays unchecked text until link_configure reads it; a refusal
 * there is only reported, while a port that does not open ends the program.
 */
#include "station.h"

#include "../console/console.h"
#include "tester_texts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const char DEFAULT_SPEED[] = TESTER_DEFAULT_SPEED;

// Ends the program when memory runs out, so callers never get null; the extra byte holds the
// terminator.
char *copy_text(const char *text) {
    size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(size));
    if (copy == nullptr) {
        exit(-1);
    }
    memcpy(copy, text, size);
    return copy;
}

} // namespace

// Both pointers must be null on entry: a value already there counts as a repeated option, so a
// second speed ends the program.
void station_parse_command_line(int argc, char **argv, const StationOptions *options,
                                char **port_name, char **speed_text) {
    if (argc < 2) {
        options->show_help(argv[0]);
        exit(-1);
    }
    int option;
    while ((option = getopt(argc, argv, options->option_string)) != -1) {
        if (option == TESTER_MODEM_OPTION) {
            modem_mode = 1;
        } else if (option == TESTER_SPEED_OPTION) {
            if (*speed_text != nullptr) {
                console_line(" Speed should be set: eg  115200 ");
                exit(-1);
            }
            *speed_text = copy_text(optarg);
        } else if (option == options->port_option) {
            if (*port_name != nullptr) {
                console_line(" Device/PORT error!");
                exit(-1);
            }
            *port_name = copy_text(optarg);
        } else {
            // getopt has said what was wrong on standard error already.
            printf(" Invalid argument %c", option);
            options->show_help(argv[0]);
        }
    }
    // Checked once all options are read, so port and speed may come in either order.
    if (*port_name == nullptr) {
        console_line(" No serial port set");
        options->show_help(argv[0]);
        exit(-1);
    }
    if (*speed_text == nullptr) {
        *speed_text = copy_text(DEFAULT_SPEED);
    }
}

void station_stop_on_esc(int key, int status) {
    if (key == CONSOLE_KEY_ESC) {
        console_line("\n Esc key hit, stopping...");
        console_line(" (Bye for now!)");
        exit(status);
    }
}

LinkHandle station_open_port(const char *opening, const char *port_name, const char *speed_text) {
    printf("%s%s" TESTER_OPENING_AT "%s" TESTER_OPENING_END, opening, port_name, speed_text);
    // Set before the open, so that no signal finds the port open without the hook.
    console_set_signal_hook(link_discard_pending_output);
    LinkHandle port = link_open(port_name);
    if (port < 0) {
        fputs(TESTER_OPEN_ERROR, stderr);
        exit(-1);
    }
    if (link_configure(port, speed_text) != 0) {
        // The cycle goes on regardless; the operator learns why it may fail.
        fprintf(stderr, TESTER_CONFIGURE_ERROR_START "%s" TESTER_CONFIGURE_ERROR_END, speed_text);
    }
    return port;
}
