// tiltcheck's help text. It names the program "tiltcheck.exe" wherever it
// runs, since operators know it by that name from the station PCs.
#ifndef TILTCHECK_HELP_H
#define TILTCHECK_HELP_H

// Writes the help text to standard output.
void print_help(void);

#endif
