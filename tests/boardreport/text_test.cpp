// Text as every reader of the report takes it: whatever bytes a log holds,
// the JSON is UTF-8 that a JSON parser reads, the page's fields are text
// to an HTML parser (never markup), its labels are cut between characters,
// and the terminal gets no control and aligns by characters. A real parser
// reads each form (parse_report.py, Python's json and html.parser).
#include "report_process.h"
#include "station_log.h"

#include <set>

namespace {

using namespace reporttest;

std::string record(const std::vector<std::string> &fields) {
    std::string line;
    for (const std::string &field : fields) {
        line += (line.empty() ? "" : ",") + station_log::encode_field(field);
    }
    return line + "\r\n";
}

// A station named like markup, and one whose host, port and details hold
// Latin-1 bytes, a raw C1 byte, a C1 control in UTF-8, and characters of
// two bytes.
const char MARKUP_HOST[] = "st<1>&\"'";
const char MARKUP_PORT[] = "</svg><script>alert(1)</script>";
const char MARKUP_DETAIL[] = "<b>&amp;\"bold\"</b>";
const char LATIN1_DETAIL[] = "caf\xe9 \xc2\x9b"
                             "31m";
const char LONG_DETAIL[] = "ÄÖÜäöüßÄÖÜäöüßÄ";

std::string mixed_log() {
    std::string log = station_log::header_line();
    const struct {
        const char *host, *port, *result, *detail, *serial, *lot, *operator_;
    } rows[] = {
        {MARKUP_HOST, MARKUP_PORT, "PASS", "echo", "S1", "L<script>", "O'Neil & \"Co\" </td>"},
        {MARKUP_HOST, MARKUP_PORT, "FAIL", MARKUP_DETAIL, "S2", "L<script>", "O'Neil"},
        {"st\xe9",
         "COM\x9b"
         "1",
         "FAIL", LATIN1_DETAIL, "S3", "lot\xff", "Jos\xe9"},
        {"st\xe9",
         "COM\x9b"
         "1",
         "FAIL", LONG_DETAIL, "S4", "lot\xff", "Jos\xe9"},
        {"stÄ", "Ö", "PASS", "echo", "S5", "L1", "Zoë"},
    };
    int second = 0;
    for (const auto &row : rows) {
        char time[40];
        std::snprintf(time, sizeof time, "2026-12-21T08:00:%02dZ", second += 10);
        log += record({time, row.host, "loopcheck-ft2232", row.port, "1", row.result, row.detail,
                       "95", "0403:6010", row.serial, "F", "B", "1-1", row.lot, row.operator_});
    }
    return log;
}

class Text : public InFolder {
  protected:
    void SetUp() override {
        InFolder::SetUp();
        write_file(path("mixed.csv"), mixed_log());
    }
    // What parse_report.py makes of a file, one finding a line.
    std::string parsed(const std::string &kind, const std::string &file) {
        const Ran ran = run({"/usr/bin/env", "python3", BOARDREPORT_PARSE_REPORT, kind, file});
        EXPECT_TRUE(ran.status.exited && ran.status.code == 0)
            << kind << ": " << ran.out << ran.err;
        return ran.out;
    }
};

TEST_F(Text, EveryFormReadsAsText) {
    const Ran ran = report_in(
        folder_, "", {"--by", "port", "--html", "r.html", "--json", "r.json", "mixed.csv"});
    ASSERT_TRUE(ran.status.exited && ran.status.code == 0) << ran.err;
    write_file(path("terminal.txt"), ran.out);

    // The JSON: every string as shown, a byte that is no UTF-8 as \xNN.
    const std::string json = parsed("json", path("r.json"));
    for (const char *text : {R"("st<1>&\"'")", R"("</svg><script>alert(1)</script>")",
                             R"("<b>&amp;\"bold\"</b>")", R"("st\\xe9")", R"("COM\\x9b1")",
                             R"("caf\\xe9 \\xc2\\x9b31m")", "\"ÄÖÜäöüßÄÖÜäöüßÄ\"", "\"stÄ\""}) {
        EXPECT_NE(json.find(std::string(text) + "\n"), std::string::npos) << text << "\n" << json;
    }

    // The pages: the fields are text in their cells, labels and title,
    // never elements, and a cut label ends between characters.
    const Ran by_lot = report_in(
        folder_, "", {"--by", "lot", "--station", MARKUP_HOST, "--html", "lot.html", "mixed.csv"});
    const Ran by_operator =
        report_in(folder_, "", {"--by", "operator", "--html", "operator.html", "mixed.csv"});
    ASSERT_EQ(by_lot.status.code, 0) << by_lot.err;
    ASSERT_EQ(by_operator.status.code, 0) << by_operator.err;
    // The terminal's rows name their lot or operator too.
    EXPECT_NE(by_lot.out.find("loopcheck-ft2232  L<script>  "), std::string::npos) << by_lot.out;
    EXPECT_NE(by_operator.out.find("loopcheck-ft2232  Jos\\xe9 "), std::string::npos)
        << by_operator.out;
    const std::string page = parsed("html", path("r.html")) + parsed("html", path("lot.html")) +
                             parsed("html", path("operator.html"));
    for (const std::string &text :
         {std::string("text td.key.port \"st<1>&\\\"' </svg><script>alert(1)</script>\""),
          std::string(R"(text td.key "<b>&amp;\"bold\"</b>")"),
          std::string(R"(text td.key.port "st\\xe9 COM\\x9b1")"),
          std::string(R"(text td.key "caf\\xe9 \\xc2\\x9b31m")"),
          std::string("text td.key.port \"stÄ Ö\""), std::string("text text \"ÄÖÜäöüßÄÖÜäöü…\""),
          std::string(R"(text td.key "L<script>")"),
          std::string(R"(text td.key "O'Neil & \"Co\" </td>")"),
          std::string(R"(text td.key "Jos\\xe9")"),
          std::string(R"(text h1 "Yield report, 2026-12-21 08:00; )"
                      R"(station st<1>&\"'; program loopcheck-ft2232; --station st<1>&\"'")")}) {
        EXPECT_NE(page.find(text + "\n"), std::string::npos) << text << "\n" << page;
    }
    const std::set<std::string> allowed{
        "html",  "head",  "meta",  "title", "style",  "body",     "h1",  "h2",   "p",
        "table", "thead", "tbody", "tr",    "th",     "td",       "div", "ul",   "li",
        "svg",   "line",  "text",  "rect",  "circle", "polyline", "wbr", "path", "g"};
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 4, "tag ") == 0) {
            EXPECT_EQ(allowed.count(line.substr(4)), 1u) << line;
        }
        EXPECT_NE(line.compare(0, 9, "misnested"), 0) << line;
        EXPECT_NE(line.compare(0, 8, "unclosed"), 0) << line;
    }

    // The terminal: no control, and the group table's lines (right-aligned
    // to the last column) all as wide in characters.
    const std::string terminal = parsed("text", path("terminal.txt"));
    EXPECT_EQ(terminal.find("controls 0x"), std::string::npos) << terminal;
    EXPECT_NE(ran.out.find("caf\\xe9 \\xc2\\x9b31m"), std::string::npos) << ran.out;
    std::set<std::string> widths;
    std::istringstream table(terminal);
    std::string line;
    for (int number = 1; std::getline(table, line) && number <= 7; number++) {
        if (number >= 3) { // the column titles and the four rows
            const size_t width = line.find(" width ");
            widths.insert(line.substr(width, line.find(" controls") - width));
        }
    }
    EXPECT_EQ(widths.size(), 1u) << ran.out << terminal;
}

} // namespace
