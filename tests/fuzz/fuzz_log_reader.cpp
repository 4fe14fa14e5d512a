// Fuzzes boardreport's reader and everything after it: the input is cut at
// its zero bytes into up to three logs, read in small chunks (the first
// byte picks their size, so that a record meets the end of a chunk
// anywhere), merged, summarised and rendered in all three forms. Nothing
// may crash, hang or hold more than a record; every good record must be
// counted once, and every line the reader skipped must have been reported.
#include "log_reader.h"
#include "render.h"
#include "summary.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace boardreport;
    if (size == 0) {
        return 0;
    }
    const size_t chunk = 1 + data[0] % 64;
    std::vector<std::string> logs(1);
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0 && logs.size() < 3) {
            logs.emplace_back();
        } else {
            logs.back().push_back(static_cast<char>(data[i]));
        }
    }
    long problems = 0;
    std::vector<std::unique_ptr<LogReader>> readers;
    std::vector<const LogReader *> seen;
    for (size_t i = 0; i < logs.size(); i++) {
        readers.push_back(std::make_unique<LogReader>(
            std::make_unique<std::istringstream>(logs[i]), "log" + std::to_string(i),
            [&problems](const Problem &) { problems++; }, chunk));
        seen.push_back(readers.back().get());
    }
    MergedLogs merged(std::move(readers));
    Options options;
    options.by = static_cast<GroupBy>(data[0] / 64 % 3);
    SummaryBuilder builder(options);
    uint64_t records = 0;
    while (const Record *record = merged.next()) {
        if (record->duration_ms < 0 ||
            (record->result != Result::pass && record->result != Result::fail &&
             record->result != Result::error)) {
            std::abort();
        }
        builder.add(*record);
        records++;
    }
    long malformed = 0;
    for (const LogReader *reader : seen) {
        malformed += reader->malformed();
    }
    const Summary summary = builder.finish();
    if (summary.records != records || malformed > problems) {
        std::abort();
    }
    std::ostringstream text, json, html;
    render_text(summary, text);
    render_json(summary, json);
    render_html(summary, html);
    return 0;
}
