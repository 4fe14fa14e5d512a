/*
 * Writes the loopcheck usage text to standard output, with the program's name put into two of its
 * lines, and returns 0, so that ending the program is left to the caller.
 */
#include "help.h"

#include "../console/console.h"

#include <cstdio>

int loopcheck_usage(const char *program_name) {
    console_line("");
    console_line("");
    console_line(" Usage:              ");
    printf("   %s  -d device [-s speed]\n ", program_name);
    console_line("");
    printf("   Example Usage:   %s COM1  \n", program_name);
    console_line("");
    console_line("           Where: -d device is port e.g.  COM1  ");
    console_line("                  -s Speed is port Speed  default is 115200 ");
    console_line("");
    console_line("");
    console_line(CONSOLE_RULE_LINE);
    return 0;
}
