// Reads keys through the console layer as the programs do and reports each
// key's code on a line of its own, so that tests can drive it as a process.
//   console_probe N   waits for N keys with wait_key
#include "console.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    console_start();
    int keys = argc > 1 ? atoi(argv[1]) : 1;
    for (int i = 0; i < keys; i++) {
        printf("waiting\n");
        printf("key %d\n", wait_key());
    }
    return 0;
}
