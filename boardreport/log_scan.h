// Reading many logs into one Summary: each name once (by the file it
// names), a file's lines to the reducer, large files cut at line ends into
// parts that threads read at once, many files read at once. Memory is a
// buffer and a Reduction per thread; descriptors one per thread.
#ifndef BOARDREPORT_LOG_SCAN_H
#define BOARDREPORT_LOG_SCAN_H

#include "summary.h"

#include <functional>
#include <string>
#include <vector>

namespace boardreport {

struct Problem {
    std::string file;
    long line = 0; // 0: the file as a whole
    std::string what;
};
using ProblemSink = std::function<void(const Problem &)>;

struct ScanOptions {
    unsigned threads = 1;
    uint64_t part_bytes = uint64_t{8} << 20; // a larger file is read in parts of about this
    size_t buffer_bytes = size_t{256} << 10; // per thread; more than a record and its line end
    int stream_wait_ms = 10000;              // a stream silent this long is given up
    // Problems kept per log, in its order; the rest are only counted.
    size_t problems_kept = 21;
};

// Reads the logs and reduces them. Problems go to on_problem after the
// reading, per log in the order given and within each in line order. The
// Summary says which logs were read, named twice, refused or unreadable.
Summary scan_logs(const std::vector<std::string> &names, const Options &options,
                  const ScanOptions &scan, const ProblemSink &on_problem);

} // namespace boardreport

#endif
