// What the page's charts say, read by an HTML parser (parse_report.py): a
// p-chart per program with its axis fitted to the data and the hour that
// went wrong marked and listed, days without production as gaps, a cycle
// chart per program with its own median and 95 %, every value printed,
// and a title that names what the report covers.
#include "report_process.h"
#include "station_log.h"

namespace {

using namespace reporttest;

class Page : public InFolder {
  protected:
    std::string parsed_page(const std::vector<std::string> &arguments) {
        std::vector<std::string> argv = arguments;
        argv.insert(argv.begin(), {"--html", "page.html"});
        const Ran ran = report_in(folder_, "", argv);
        EXPECT_EQ(ran.status.code, 0) << ran.err;
        const Ran parsed =
            run({"/usr/bin/env", "python3", BOARDREPORT_PARSE_REPORT, "html", path("page.html")});
        EXPECT_EQ(parsed.status.code, 0) << parsed.out << parsed.err;
        return parsed.out;
    }
};

// The parser's lines of one chart: from its svg to the next.
std::string chart(const std::string &page, const std::string &id) {
    const size_t start = page.find("attr svg id \"" + id + "\"\n");
    if (start == std::string::npos) {
        return "";
    }
    return page.substr(start, page.find("tag svg\n", start) - start);
}

size_t count(const std::string &text, const std::string &part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        found++;
    }
    return found;
}

TEST_F(Page, ADayOfTheLine) {
    const Ran made = run({"/usr/bin/env", "python3", BOARDREPORT_SAMPLE_DAY, path("day")});
    ASSERT_EQ(made.status.code, 0) << made.err;
    const std::string page = parsed_page({"--lot", "WO-1002", "day/st1.csv", "day/st2.csv",
                                          "day/st3.csv", "day/st4.csv", "day/st5.csv"});

    EXPECT_NE(page.find("text h1 \"Yield report, 2026-12-21 14:00 to 22:00; stations st1, st2, "
                        "st3, st4, st5; programs loopcheck-ft2232, loopcheck-mcp2200, tiltcheck; "
                        "--lot WO-1002\"\n"),
              std::string::npos)
        << page;
    // The JSON names the same, and the filter by its option.
    ASSERT_EQ(
        report_in(folder_, "", {"--lot", "WO-1002", "--json", "r.json", "day/st1.csv"}).status.code,
        0);
    const std::string json =
        run({"/usr/bin/env", "python3", BOARDREPORT_PARSE_REPORT, "json", path("r.json")}).out;
    EXPECT_NE(json.find("\"report\"\n\"Yield report, 2026-12-21 14:00 to 22:00; station st1; "
                        "program loopcheck-ft2232; --lot WO-1002\"\n"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"lot\"\n\"WO-1002\"\n\"operator\"\n"), std::string::npos) << json;
    EXPECT_NE(page.find("text li \"loopcheck-ft2232 2026-12-21 14:00-15:00 at station st2: "
                        "first-pass yield 75.0% below the lower limit"),
              std::string::npos)
        << page;

    // The FT2232 boards' p-chart: from 14:00 to 22:00, nine hours, each
    // with its value; the worn hour marked; an axis from well above 0.
    const std::string ft2232 = chart(page, "control-1");
    EXPECT_NE(ft2232.find("text text.name \"loopcheck-ft2232: first-pass yield of boards"),
              std::string::npos)
        << ft2232;
    EXPECT_EQ(count(ft2232, "attr circle class \"out\""), 1u) << ft2232;
    EXPECT_EQ(count(ft2232, "attr circle class \"point\""), 8u) << ft2232;
    EXPECT_EQ(count(ft2232, "text text.value"), 9u) << ft2232; // of them one text.value.alarm
    EXPECT_EQ(count(ft2232, "text text.value.alarm"), 1u) << ft2232;
    const size_t first_grid = ft2232.find("attr line class \"grid\"");
    const size_t label = ft2232.find("text text \"", first_grid);
    ASSERT_NE(label, std::string::npos) << ft2232;
    EXPECT_GE(std::stoi(ft2232.substr(label + 11)), 50) << ft2232.substr(label, 40);

    // Cycle times: a chart per program, each with its own figures; the
    // loopback cycles near 100 ms, the tiltcheck ones near 2.9 s.
    const struct {
        const char *id, *program, *figures;
    } cycles[] = {
        {"cycle-1", "loopcheck-ft2232", " cycles, median 9"},
        {"cycle-2", "loopcheck-mcp2200", " cycles, median 9"},
        {"cycle-3", "tiltcheck", " cycles, median 29"},
    };
    for (const auto &c : cycles) {
        const std::string svg = chart(page, c.id);
        EXPECT_NE(svg.find(std::string("text text.name \"") + c.program + "\"\n"),
                  std::string::npos)
            << c.id << "\n"
            << svg;
        EXPECT_NE(svg.find(c.figures), std::string::npos) << c.id << "\n" << svg;
        // A count above every bar.
        EXPECT_EQ(count(svg, "attr rect class \"bar\""), count(svg, "text text.value"))
            << c.id << "\n"
            << svg;
    }
    // And the failures' bars carry their counts.
    const std::string pareto = chart(page, "pareto-chart");
    EXPECT_EQ(count(pareto, "attr rect class \"bar fail\""), count(pareto, "text text.value"));
    EXPECT_GT(count(pareto, "text text.value"), 3u) << pareto;
}

// Days without production are gaps on the time axis: 01-12 has its place
// between 01-11 and 01-13, and the line breaks there.
TEST_F(Page, ADayWithoutProductionIsAGap) {
    std::string log = station_log::header_line();
    int board = 0;
    for (const char *day : {"2027-01-10", "2027-01-11", "2027-01-13"}) {
        for (int i = 0; i < 40; i++) {
            char line[200];
            std::snprintf(line, sizeof line,
                          "%sT%02d:%02d:00Z,st1,loopcheck-ft2232,P,%d,%s,echo,100,0403:6010,"
                          "B%d,F,B,1-1,L1,ann\r\n",
                          day, 8 + i / 20, i % 20, i, i % 10 == 0 ? "FAIL" : "PASS", ++board);
            log += line;
        }
    }
    write_file(path("days.csv"), log);
    const std::string page = parsed_page({"days.csv"});
    const std::string svg = chart(page, "control-1");
    size_t at = 0;
    for (const char *tick : {"\"01-10\"", "\"01-11\"", "\"01-12\"", "\"01-13\""}) {
        at = svg.find(std::string(tick) + "\n", at);
        EXPECT_NE(at, std::string::npos) << tick << "\n" << svg;
    }
    EXPECT_EQ(count(svg, "attr circle class"), 3u) << svg;
    // One line, through 01-10 and 01-11 only: a point is "x,y".
    ASSERT_EQ(count(svg, "attr polyline class \"line\""), 1u) << svg;
    const size_t points =
        svg.find("attr polyline points", svg.find("attr polyline class \"line\""));
    EXPECT_EQ(count(svg.substr(points, svg.find('\n', points) - points), ","), 2u) << svg;
}

} // namespace
