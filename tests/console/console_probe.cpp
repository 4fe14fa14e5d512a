// Reads keys through the console layer as the programs do and reports each
// key's code on a line of its own, so that tests can drive it as a process.
//   console_probe N                      waits for N keys with wait_key
//   console_probe N --continued-at-exit  then, at exit and after the console
//                                        has given the terminal back, gets
//                                        a SIGCONT, as from a shell's fg or
//                                        bg at that moment
//   console_probe N --partner            first starts a second process in
//                                        its process group (as a tee behind
//                                        it would be), which prints
//                                        "partner PID" and waits for the
//                                        probe's end
#include "console.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Registered before the console's own exit handler, so it runs after it.
void continue_at_exit() {
    raise(SIGCONT);
}

// The partner reads a pipe whose writing end only the probe holds, so it
// ends with the probe.
void start_partner() {
    int ends[2];
    if (pipe(ends) != 0) {
        return;
    }
    pid_t partner = fork();
    if (partner == 0) {
        close(ends[1]);
        char byte;
        while (read(ends[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(ends[0]);
    printf("partner %d\n", static_cast<int>(partner));
}

} // namespace

int main(int argc, char **argv) {
    console_start();
    int keys = argc > 1 ? atoi(argv[1]) : 1;
    if (argc > 2 && strcmp(argv[2], "--continued-at-exit") == 0) {
        atexit(continue_at_exit);
    }
    if (argc > 2 && strcmp(argv[2], "--partner") == 0) {
        start_partner();
    }
    for (int i = 0; i < keys; i++) {
        printf("waiting\n");
        printf("key %d\n", wait_key());
    }
    return 0;
}
