#include "help.h"

#include "../console/console.h"

#include <cstdio>

void print_help(void) {
    console_line(CONSOLE_RULE_LINE);
    fputs(" Help Menu", stdout);
    console_line("");
    console_line(" Usage:              ");
    // Ends in a line end and a blank: the empty line after it holds a blank.
    fputs("    tiltcheck.exe  -p device [-s speed] \n ", stdout);
    console_line("");
    console_line("   Example Usage:   tiltcheck.exe -p COM1  ");
    console_line("");
    console_line("           Where: -p device is port e.g.  COM1  ");
    console_line("                  -s Speed is port Speed  default is 115200 ");
    console_line("");
    console_line("");
    console_line(CONSOLE_RULE_LINE);
}
