#ifndef LOOPCHECK_HELP_H
#define LOOPCHECK_HELP_H

// Writes the help text to standard output, naming the program as it was
// started. Returns 0.
int loopcheck_usage(const char *program_name);

#endif
