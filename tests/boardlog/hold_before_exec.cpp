// Preloaded into boardlog: a child that never gets as far as running the
// tester, as a forked child held up under emulation. Its execv writes the
// process's id to the file $HOLD_BEFORE_EXEC and waits there for ever (a
// signal's default action ends it); without the variable, execv is the C
// library's.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

extern "C" int execv(const char *path, char *const argv[]) {
    const char *note = std::getenv("HOLD_BEFORE_EXEC");
    if (note != nullptr) {
        // Whole or not at all, for a test that reads it meanwhile.
        char staged[4096];
        std::snprintf(staged, sizeof staged, "%s.new", note);
        FILE *file = std::fopen(staged, "w");
        if (file != nullptr) {
            std::fprintf(file, "%d\n", static_cast<int>(getpid()));
            std::fclose(file);
            std::rename(staged, note);
        }
        for (;;) {
            pause();
        }
    }
    using Execv = int (*)(const char *, char *const[]);
    auto real = reinterpret_cast<Execv>(dlsym(RTLD_NEXT, "execv"));
    return real(path, argv);
}
