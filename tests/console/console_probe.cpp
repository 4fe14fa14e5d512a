// Reads keys through the console layer as the programs do and reports each
// key's code on a line of its own, so that tests can drive it as a process.
//   console_probe N                      waits for N keys with wait_key
//   console_probe N --continued-at-exit  then, at exit and after the console
//                                        has given the terminal back, gets
//                                        a SIGCONT, as from a shell's fg or
//                                        bg at that moment
#include "console.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Registered before the console's own exit handler, so it runs after it.
void continue_at_exit() {
    raise(SIGCONT);
}

} // namespace

int main(int argc, char **argv) {
    console_start();
    int keys = argc > 1 ? atoi(argv[1]) : 1;
    if (argc > 2 && strcmp(argv[2], "--continued-at-exit") == 0) {
        atexit(continue_at_exit);
    }
    for (int i = 0; i < keys; i++) {
        printf("waiting\n");
        printf("key %d\n", wait_key());
    }
    return 0;
}
