// The fuzz build's serial link: replies come from the fuzzer's input, and
// what the protocol wrote is recorded for the target's checks.
#ifndef TESTS_FUZZ_FAKE_LINK_H
#define TESTS_FUZZ_FAKE_LINK_H

#include <cstddef>
#include <cstdint>
#include <vector>

const int FAKE_LINK_HANDLE = 3;

struct FakeLinkTrace {
    std::vector<uint8_t> written;
    int reads = 0;
    int largest_read = 0;
};

// Serves the replies from data; the link's operations record into trace.
void fake_link_start(const uint8_t *data, size_t size, FakeLinkTrace *trace);

#endif
