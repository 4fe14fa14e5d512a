// What both testers share at the station: the command line (port name and
// speed text, with the same option errors), Esc at a prompt, and opening the
// port for a test cycle. Texts go to standard output unless said otherwise.
//
//   station_parse_command_line(...)  -> fills the port name and speed text
//                                       (heap copies, never freed) or ends
//                                       the program with -1 and its text
//   station_stop_on_esc(key, status) -> on Esc: the goodbye lines, then ends
//                                       the program with status
//   station_open_port(opening, port, speed)
//                                    -> the opening line (opening, the port
//                                       name, " at ", the speed text,
//                                       "bps...\n"), then the open and
//                                       configured port; a port that does not
//                                       open ends the program with -1
#ifndef STATION_H
#define STATION_H

#include "../link/link.h"

struct StationOptions {
    const char *option_string; // for getopt, e.g. "+ms:p:"
    int port_option;           // the letter that names the port
    void (*show_help)(const char *program_name);
};

void station_parse_command_line(int argc, char **argv, const StationOptions *options,
                                char **port_name, char **speed_text);
void station_stop_on_esc(int key, int status);
LinkHandle station_open_port(const char *opening, const char *port_name, const char *speed_text);

#endif
