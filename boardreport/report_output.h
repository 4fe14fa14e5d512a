// Where the report goes: standard output, or a file replaced only once the
// new report is complete. A report never lands on a log.
#ifndef BOARDREPORT_REPORT_OUTPUT_H
#define BOARDREPORT_REPORT_OUTPUT_H

#include <string>
#include <vector>

namespace boardreport {

// Why the report must not be written to `name` ("-" is standard output),
// or "" when it may: the name is empty, or it is one of the logs read (the
// same file, however spelt), or an existing file whose first line is a
// station log's header.
std::string output_refusal(const std::string &name, const std::vector<std::string> &logs);

// Writes `text` to standard output ("-") or to the file `name`. A file is
// written beside it under another name and renamed over it when complete,
// so a failure leaves the previous report as it was. false with the
// system's reason in `why`.
bool write_report(const std::string &name, const std::string &text, std::string &why);

} // namespace boardreport

#endif
