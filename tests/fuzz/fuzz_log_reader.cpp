// Fuzzes boardreport's reader and everything after it: the input is cut at
// its zero bytes into up to three logs, their lines parsed and reduced, the
// logs in two Reductions merged, and the summary rendered in all three
// forms. Nothing may crash or hang; every good record must be counted
// once, and merging the parts must give the figures of reading them whole.
#include "log_reader.h"
#include "reduction.h"
#include "render.h"
#include "summary.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace boardreport;

uint64_t reduce(Reduction &reduction, const std::string &log) {
    LineParser parser;
    Record record;
    std::string why;
    uint64_t records = 0;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end;
        std::string_view line(log.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.size() <= station_log::MAX_RECORD_BYTES &&
            parser.parse(line, record, why) == LineKind::record) {
            if (record.duration_ms < 0) {
                std::abort();
            }
            reduction.add(record);
            records++;
        }
        start = end + 1;
    }
    return records;
}

std::string rendered(const Summary &summary) {
    std::ostringstream out;
    render_text(summary, out);
    render_json(summary, out);
    return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::vector<std::string> logs(1);
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0 && logs.size() < 3) {
            logs.emplace_back();
        } else {
            logs.back().push_back(static_cast<char>(data[i]));
        }
    }
    Options options;
    options.by = static_cast<GroupBy>(data[0] % 5);
    Reduction whole(options), first(options), rest(options);
    uint64_t records = 0;
    for (size_t i = 0; i < logs.size(); i++) {
        records += reduce(whole, logs[i]);
        reduce(i == 0 ? first : rest, logs[i]);
    }
    const Summary summary = whole.finish(Summary{});
    first.merge(rest);
    if (summary.records != records || rendered(first.finish(Summary{})) != rendered(summary)) {
        std::abort();
    }
    std::ostringstream html;
    render_html(summary, html);
    return 0;
}
