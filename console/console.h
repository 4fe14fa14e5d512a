// Console layer: the operator's keyboard and millisecond pauses.
//
// Keys are read without echo. Where standard input is a terminal it is put
// into non-canonical, unechoed input on first use (Ctrl-C still works) and
// the operator's settings are put back on every way out: return from main,
// exit(), and the terminating signals, after which the program dies by the
// same signal. A key that sends an escape sequence (arrows, function keys)
// counts as one key that is not Esc. Where standard input is a pipe or a
// file, each byte is one key and the end of input reads as Esc, so that a
// scripted run always ends.
//
//   console_start()        -> makes standard output and standard error
//                             unbuffered; call first thing in main
//   console_key_waiting()  -> nonzero when a key (or the end of input) is
//                             waiting; never blocks
//   console_read_key()     -> the next key's code, without echo; blocks
//   console_pause_ms(ms)   -> sleeps ms whole milliseconds
//   console_line(text)     -> the text and a line end on standard output
//   wait_key()             -> pauses 1 ms, waits until a key (or the end
//                             of input) is there, then reads it and returns
//                             its code; never returns within 1 ms of the call
//   console_set_signal_hook(hook)
//                          -> hook is called first thing when a terminating
//                             signal arrives (SIGINT, SIGTERM, SIGHUP,
//                             SIGQUIT, SIGPIPE), before the terminal is put
//                             back and the program dies; it runs inside a
//                             signal handler, so it must be async-signal-safe
//                             (on Windows in the console control handler's
//                             own thread, which then ends the process)
#ifndef CONSOLE_H
#define CONSOLE_H

#include <cstdio>

enum { CONSOLE_KEY_ESC = 27 };

// Opens and closes the programs' banners and help texts: 73 dashes.
#define CONSOLE_RULE_LINE                                                                          \
    "-------------------------------------------------------------------------"

// Writes a line: the text, then one line end, on standard output.
inline void console_line(const char *text) {
    fputs(text, stdout);
    fputc('\n', stdout);
}

void console_start(void);
int console_key_waiting(void);
int console_read_key(void);
void console_pause_ms(int ms);
int wait_key(void);

typedef void (*ConsoleSignalHook)(void);
void console_set_signal_hook(ConsoleSignalHook hook);

#endif
