// boardreport as a process: the terminal summary of the hand-counted logs
// (logs/, counted in summary_test.cpp),
// what it says about bad input and how it ends, the JSON, and the HTML page
// as headless Chromium renders and prints it.
#include "child_process.h"
#include "report_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using testsupport::ChildProcess;
using testsupport::ExitStatus;

const std::chrono::seconds LIMIT(60);

using reporttest::Ran;
using reporttest::read_file;
using reporttest::run;
using reporttest::write_file;

Ran report(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), BOARDREPORT_PROGRAM);
    return run(arguments);
}

class Program : public reporttest::InFolder {
  protected:
    void SetUp() override {
        InFolder::SetUp();
        station_1_ = folder_ + "/st1.csv";
        station_2_ = folder_ + "/st2.csv";
        write_file(station_1_, read_file(std::string(BOARDREPORT_LOGS_DIR) + "/st1.csv"));
        write_file(station_2_, read_file(std::string(BOARDREPORT_LOGS_DIR) + "/st2.csv"));
    }
    std::string folder_name() const {
        return folder_.substr(folder_.rfind('/') + 1);
    }
    std::string station_1_, station_2_;
};

// The figures of hand_counted_logs.h, as the operator reads them.
TEST_F(Program, TerminalSummaryOfTheHandCountedLogs) {
    const Ran ran = report({station_1_, station_2_});
    EXPECT_TRUE(ran.status.exited && ran.status.code == 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    const std::string expected =
        "boardreport: 2 logs, 16 records from 2026-12-21T08:00:10+01:00 to "
        "2026-12-21T09:00:05+01:00\n"
        "\n"
        "program           tested  PASS  FAIL  ERROR  boards  first pass  final  pass rate  "
        "retests  boards/h  cycles/h   median      95%\n"
        "loopcheck-ft2232      10     6     4      2       7       57.1%  71.4%      60.0%        "
        "2     259.8     371.1  2100 ms  2600 ms\n"
        "tiltcheck              3     1     2      1       -           -      -      33.3%        "
        "-         -     662.6  1400 ms  1500 ms\n"
        "all                   13     7     6      3       7       57.1%  71.4%      53.8%        "
        "2     222.4     413.1        -        -\n"
        "\n"
        "Failures by detail (FAIL: 6)\n"
        "program           detail      count  share  cumulative\n"
        "loopcheck-ft2232  74              3  50.0%       50.0%\n"
        "tiltcheck         0XFFFFFFFF      2  33.3%       83.3%\n"
        "loopcheck-ft2232  0               1  16.7%      100.0%\n"
        "\n"
        "Station errors by kind (ERROR: 3)\n"
        "kind            count  share\n"
        "no binary mode      1  33.3%\n"
        "no verdict          1  33.3%\n"
        "port lost           1  33.3%\n";
    EXPECT_EQ(ran.out, expected);

    // Per station and port, one program, and the filters' count.
    const Ran by_port =
        report({"--by", "port", "--program=loopcheck-ft2232", station_1_, station_2_});
    EXPECT_NE(by_port.out.find("program           station port  tested"), std::string::npos)
        << by_port.out;
    EXPECT_NE(by_port.out.find("loopcheck-ft2232  st1 P"), std::string::npos) << by_port.out;
    EXPECT_EQ(by_port.out.find("tiltcheck"), std::string::npos) << by_port.out;
    EXPECT_NE(by_port.out.find("12 records from 2026-12-21T08:00:10+01:00 to "
                               "2026-12-21T09:00:05+01:00, 4 left out by the filters"),
              std::string::npos)
        << by_port.out;
}

// What goes wrong is said on standard error with the file and line; the
// exit status tells a bad command line (2) from a log that could not be
// read (1), and a malformed row alone does not fail the run.
TEST_F(Program, ProblemsAndExitStatuses) {
    write_file(folder_ + "/bad.csv",
               read_file(station_2_) +
                   "2026-12-21T07:31:00Z,st2,tiltcheck,COM3,5,MAYBE,x,1,,,,,,,\r\n"
                   "\x1b[2J\r\n"
                   "2026-12-21T07:31:01Z,st2,tiltcheck,COM3,6,FAIL,\x1b[2J,1400,,,,,,L2,\r\n");
    write_file(folder_ + "/notes.txt", "shift notes\r\n");
    ASSERT_EQ(mkdir((folder_ + "/archive.d").c_str(), 0755), 0);
    ASSERT_EQ(link(station_1_.c_str(), (folder_ + "/again.csv").c_str()), 0);
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string err; // a regular expression
        std::string out;
    } cases[] = {
        {{"bad.csv"},
         0,
         "^boardreport: .*/bad.csv:6: skipped: result 'MAYBE' is not PASS, FAIL or ERROR\n"
         "boardreport: .*/bad.csv:7: skipped: 1 fields, not 8, 15 or 16\n$",
         "1 log, 5 records from 2026-12-21T07:30:00Z to 2026-12-21T07:31:01Z, 2 malformed lines "
         "skipped\n"},
        {{"notes.txt", "st1.csv"},
         1,
         "^boardreport: .*/notes.txt:1: not a station log: the first line is not a boardlog "
         "header\n$",
         "2 logs, 12 records"},
        // A log that cannot be read is named with the system's reason, and
        // the report says it is not in the figures.
        {{"missing.csv", "st1.csv"},
         1,
         "^boardreport: cannot open .*/missing.csv: No such file or directory\n$",
         "1 log could not be read and is not in these figures; 1 log, 12"},
        {{"archive.d", "st1.csv"},
         1,
         "^boardreport: cannot read .*/archive.d: Is a directory\n$",
         "1 log could not be read and is not in these figures; 1 log, 12"},
        // The same log by another name is read once.
        {{"st1.csv", "again.csv", folder_ + "/../" + folder_name() + "/st1.csv"},
         0,
         "^boardreport: .*/again.csv is .*/st1.csv again: read once\n"
         "boardreport: .*/../.*/st1.csv is .*/st1.csv again: read once\n$",
         "1 log, 12 records from 2026-12-21T08:00:10+01:00 to 2026-12-21T09:00:05+01:00, 2 logs "
         "named twice, read once\n"},
        {{"--lot", "L9", "st1.csv"},
         0,
         "^boardreport: no record matches the filters \\(12 records read\\)\n$",
         "No record matches the filters.\n"},
        {{}, 2, "^boardreport: no log given\nusage: boardreport", ""},
        {{"--by", "shift", "st1.csv"},
         2,
         "^boardreport: --by takes station, port, lot or operator, not 'shift'\n",
         ""},
        {{"-j", "0", "st1.csv"}, 2, "^boardreport: -j takes a whole number", ""},
        {{"--from", "yesterday", "st1.csv"}, 2, "--from 'yesterday' is not a time", ""},
        {{"--gap", "0", "st1.csv"}, 2, "--gap takes whole minutes", ""},
        {{"-x", "st1.csv"}, 2, "^boardreport: unknown option -x\n", ""},
        {{"st1.csv", "--html"}, 2, "^boardreport: --html needs a value\n", ""},
        {{"--html", "/nonexistent/r.html", "st1.csv"},
         1,
         "^boardreport: cannot write /nonexistent/r.html: No such file or directory\n$",
         "1 log, 12 records"},
        {{"-h"}, 0, "^$", "usage: boardreport [options] LOG.csv ...\n"},
        {{"--version"}, 0, "^$", "boardreport " BOARDCHECK_VERSION "\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> arguments;
        for (const std::string &word : c.arguments) {
            arguments.push_back(word.size() > 4 && word[0] != '-' && word[0] != '/' &&
                                        word.find('.') != std::string::npos
                                    ? folder_ + "/" + word
                                    : word);
        }
        const Ran ran = report(arguments);
        const std::string label = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_TRUE(ran.status.exited) << label;
        EXPECT_EQ(ran.status.code, c.status) << label << ": " << ran.err;
        EXPECT_TRUE(std::regex_search(ran.err, std::regex(c.err))) << label << ": " << ran.err;
        EXPECT_NE(ran.out.find(c.out), std::string::npos) << label << ": " << ran.out;
        // A control byte in a log never reaches the terminal as it is: the
        // detail shows it as boardlog writes one.
        if (label == "bad.csv") {
            EXPECT_NE(ran.out.find("tiltcheck  \\x1b[2J         1"), std::string::npos) << ran.out;
        }
        EXPECT_EQ(ran.out.find('\x1b'), std::string::npos) << label;
        EXPECT_EQ(ran.err.find('\x1b'), std::string::npos) << label;
    }
}

// "-" is standard input; a FIFO is read as a stream: without a writer it is
// at its end, and a writer that stays silent longer than --wait is given up.
TEST_F(Program, StreamsAreReadAndNeverWaitedOnWithoutEnd) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const std::string log = read_file(station_1_);
    ASSERT_EQ(write(pipe_fds[1], log.data(), log.size()), static_cast<ssize_t>(log.size()));
    close(pipe_fds[1]);
    {
        ChildProcess child({BOARDREPORT_PROGRAM, "-", station_2_}, {}, pipe_fds[0]);
        close(pipe_fds[0]);
        const ExitStatus status = child.finish(LIMIT);
        EXPECT_TRUE(status.exited && status.code == 0) << child.err();
        EXPECT_NE(child.out().find("2 logs, 16 records"), std::string::npos) << child.out();
    }
    const std::string fifo = folder_ + "/fifo.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Ran no_writer = report({fifo, station_1_});
    EXPECT_TRUE(no_writer.status.exited && no_writer.status.code == 0) << no_writer.err;
    EXPECT_NE(no_writer.out.find("2 logs, 12 records"), std::string::npos) << no_writer.out;

    const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK); // a writer that never writes
    ASSERT_GE(writer, 0);
    const Ran silent = report({"--wait", "1", fifo, station_1_});
    close(writer);
    EXPECT_TRUE(silent.status.exited && silent.status.code == 1) << silent.err;
    EXPECT_TRUE(std::regex_search(
        silent.err,
        std::regex("^boardreport: cannot read .*/fifo.csv: nothing to read for 1 s\n$")))
        << silent.err;
    EXPECT_NE(silent.out.find("1 log could not be read and is not in these figures; 1 log, 12"),
              std::string::npos)
        << silent.out;
}

// A factory's folder of logs, a file per station per day: read with a
// few descriptors and little memory whatever their number.
TEST_F(Program, AnyNumberOfLogsInBoundedDescriptorsAndMemory) {
    std::string names;
    const std::string log = read_file(station_1_);
    for (int i = 0; i < 1000; i++) {
        const std::string name = folder_ + "/day" + std::to_string(i) + ".csv";
        write_file(name, log);
        names += " " + name;
    }
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's shadow memory alone is more address space than a
    // station's limit: there, the descriptors are held to it.
    const std::string limits = "ulimit -n 24";
#else
    const std::string limits = "ulimit -n 24 && ulimit -v 1048576";
#endif
    const Ran ran = run({"/bin/sh", "-c",
                         limits + " && exec " + std::string(BOARDREPORT_PROGRAM) + " -j4" + names});
    EXPECT_TRUE(ran.status.exited && ran.status.code == 0) << ran.err.substr(0, 500);
    EXPECT_EQ(ran.out.find("boardreport: 1000 logs, 12000 records"), 0u) << ran.out;
}

TEST_F(Program, JsonHoldsTheSummary) {
    const Ran ran = report({"--json", "-", station_1_, station_2_});
    ASSERT_EQ(ran.status.code, 0) << ran.err;
    const std::string &json = ran.out;
    EXPECT_EQ(json.find("boardreport: 2 logs"), std::string::npos) << "no terminal summary with -";
    for (const char *part :
         {"\"records\": 16,", "\"malformed\": 0,",
          "{\"program\": \"loopcheck-ft2232\", \"station\": \"\", \"port\": \"\", \"lot\": \"\", "
          "\"operator\": \"\", \"tested\": 10, \"pass\": 6, \"fail\": 4, \"error\": 2, "
          "\"cycle_pass_rate\": 0.6, \"boards\": 7, \"first_pass_yield\": 0.5714285714285714, "
          "\"final_yield\": 0.7142857142857143, \"retests\": 2, \"error_only_boards\": 1, "
          "\"judged_without_serial\": 1,",
          "\"boards_per_hour\": 259.7938144329897, \"cycles_per_hour\": 371.1340206185567, "
          "\"cycle_ms_median\": 2100, \"cycle_ms_p95\": 2600}",
          "\"first_pass_yield\": null, \"final_yield\": null, \"retests\": null",
          "{\"program\": \"loopcheck-ft2232\", \"detail\": \"74\", \"count\": 3, \"share\": 0.5, "
          "\"cumulative\": 0.5}",
          "{\"detail\": \"port lost\", \"count\": 1, \"share\": 0.3333333333333333, "
          "\"cumulative\": 1}",
          "\"yield_by\": \"hour\"", "{\"period\": \"2026-12-21 08:00\", \"pass\": 5, \"fail\": 4}",
          "\"stations\": [\"st1\", \"st2\"],\n  \"programs\": [\"loopcheck-ft2232\", "
          "\"tiltcheck\"],",
          "\"filters\": {\"from\": null, \"to\": null, \"program\": null, \"station\": null, "
          "\"lot\": null, \"operator\": null},\n  \"nothing_matched\": false,"}) {
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    }
    // The filters given, as given; one that leaves nothing says so.
    const Ran filtered =
        report({"--json", "-", "--lot", "WO-1002", "--from", "2026-12-21", station_1_});
    EXPECT_NE(
        filtered.out.find("\"filters\": {\"from\": \"2026-12-21\", \"to\": null, \"program\": "
                          "null, \"station\": null, \"lot\": \"WO-1002\", \"operator\": null},\n"
                          "  \"nothing_matched\": true,"),
        std::string::npos)
        << filtered.out;
    // Balanced and closed: the file ends with the object.
    EXPECT_EQ(std::count(json.begin(), json.end(), '{'), std::count(json.begin(), json.end(), '}'));
    EXPECT_EQ(json.substr(json.size() - 2), "}\n");
}

// ---- The page in a real browser ---------------------------------------------

std::string find_chromium() {
    for (const char *path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

std::vector<std::string> chromium_command(const std::string &chromium, const std::string &profile) {
    std::vector<std::string> argv{chromium,
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile};
    if (geteuid() == 0) {
        argv.push_back("--no-sandbox"); // the sandbox refuses to run as root
    }
    return argv;
}

// Written by the test into a copy of the page: the report itself carries
// no script. It lists what the browser laid out: each chart's size and bar
// count, and each table cell's rendered text.
const char MEASURE[] = R"(<script>
const out = [];
for (const svg of document.querySelectorAll('svg')) {
  const box = svg.getBoundingClientRect();
  out.push('svg ' + svg.id + ' ' + Math.round(box.width) + 'x' + Math.round(box.height) + ' ' +
           svg.querySelectorAll('rect').length + ' ' + svg.querySelectorAll('circle').length + ' ' +
           svg.querySelectorAll('circle.out').length);
}
const wider = Array.from(document.querySelectorAll('table')).filter(
    t => t.getBoundingClientRect().width > document.body.getBoundingClientRect().width + 0.5);
out.push('tables wider than the page: ' + wider.length);
for (const table of document.querySelectorAll('table'))
  for (const row of table.rows)
    out.push(table.id + ': ' + Array.from(row.cells).map(c => c.innerText).join('|'));
const pre = document.createElement('pre');
pre.id = 'measured';
pre.textContent = out.join('\n') + '\n';
document.body.appendChild(pre);
</script>)";

std::string with_measure(std::string page, bool keep_policy) {
    if (!keep_policy) {
        page = std::regex_replace(
            page, std::regex("<meta http-equiv=\"Content-Security-Policy\"[^>]*>"), "");
    }
    const size_t end = page.rfind("</body>");
    return page.insert(end == std::string::npos ? page.size() : end, MEASURE);
}

std::string measured(const std::string &dom) {
    std::smatch match;
    if (!std::regex_search(dom, match, std::regex("<pre id=\"measured\">([^<]*)</pre>"))) {
        return "";
    }
    std::string text = match[1];
    text = std::regex_replace(text, std::regex("&lt;"), "<");
    text = std::regex_replace(text, std::regex("&gt;"), ">");
    return std::regex_replace(text, std::regex("&amp;"), "&");
}

TEST_F(Program, HtmlPageAsChromiumRendersAndPrintsIt) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) {
        GTEST_SKIP() << "chromium is not installed (Debian package chromium): the page is not "
                        "checked in a browser";
    }
    const std::string page = folder_ + "/report.html";
    const Ran ran = report({"--html", page, station_1_, station_2_});
    ASSERT_EQ(ran.status.code, 0) << ran.err;
    const std::string html = read_file(page);
    write_file(folder_ + "/measured.html", with_measure(html, false));
    write_file(folder_ + "/policy.html", with_measure(html, true));

    auto browse = [&](const std::vector<std::string> &what, const std::string &profile) {
        mkdir((folder_ + "/" + profile).c_str(), 0700);
        std::vector<std::string> argv = chromium_command(chromium, folder_ + "/" + profile);
        argv.insert(argv.end(), what.begin(), what.end());
        return run(argv);
    };
    const Ran dom = browse({"--dump-dom", "file://" + folder_ + "/measured.html"}, "profile-1");
    ASSERT_TRUE(dom.status.exited && dom.status.code == 0) << dom.err;
    const std::string laid_out = measured(dom.out);
    ASSERT_FALSE(laid_out.empty()) << dom.out.substr(0, 2000);
    // The figures as the browser shows them in the tables.
    for (const char *row :
         {"groups: program|tested|PASS|FAIL|ERROR|boards|first pass|final|pass rate|retests|"
          "boards/h|cycles/h|median ms|95% ms",
          "groups: loopcheck-ft2232|10|6|4|2|7|57.1%|71.4%|60.0%|2|259.8|371.1|2100|2600",
          "groups: tiltcheck|3|1|2|1|-|-|-|33.3%|-|-|662.6|1400|1500",
          "groups: all|13|7|6|3|7|57.1%|71.4%|53.8%|2|222.4|413.1|-|-",
          "failures: loopcheck-ft2232|74|3|50.0%|50.0%",
          "failures: tiltcheck|0XFFFFFFFF|2|33.3%|83.3%",
          "failures: loopcheck-ft2232|0|1|16.7%|100.0%", "errors: no binary mode|1|33.3%",
          "errors: port lost|1|33.3%", "tables wider than the page: 0"}) {
        EXPECT_NE(laid_out.find(std::string(row) + "\n"), std::string::npos) << row << "\n"
                                                                             << laid_out;
    }
    // The charts at the page's width (two small ones to a row): a p-chart
    // per program with a point per hour that had boards (loopcheck 08:00
    // and 09:00) or cycles (tiltcheck 07:00), a bar and a point per failure
    // detail, and a bar per cycle-time bin with cycles in it, per program.
    for (const char *chart : {"svg control-1 700x136 0 2 0", "svg control-2 700x136 0 1 0",
                              "svg pareto-chart 700x144 3 3 0", "svg cycle-1 343x135 7 0 0",
                              "svg cycle-2 343x135 3 0 0"}) {
        EXPECT_NE(laid_out.find(std::string(chart) + "\n"), std::string::npos) << chart << "\n"
                                                                               << laid_out;
    }
    // The page's own policy lets no script run.
    const Ran blocked = browse({"--dump-dom", "file://" + folder_ + "/policy.html"}, "profile-2");
    ASSERT_EQ(blocked.status.code, 0) << blocked.err;
    EXPECT_NE(blocked.out.find("id=\"control-1\""), std::string::npos);
    EXPECT_EQ(measured(blocked.out), "");

    // Printed: the small report on one page, its cycle charts too.
    const std::string pdf = folder_ + "/report.pdf";
    const Ran printed =
        browse({"--print-to-pdf=" + pdf, "--no-pdf-header-footer", "file://" + page}, "profile-3");
    ASSERT_EQ(printed.status.code, 0) << printed.err;
    const std::string document = read_file(pdf);
    ASSERT_EQ(document.compare(0, 5, "%PDF-"), 0);
    const std::regex page_object("/Type\\s*/Page[^s]");
    const auto pages =
        std::distance(std::sregex_iterator(document.begin(), document.end(), page_object),
                      std::sregex_iterator());
    EXPECT_EQ(pages, 1);

    // A line with many ways to fail: details 00 to 1d, the n-th n + 1
    // times, over two programs and four stations, besides st1's 74 (3) and
    // 0 (1): 32 details, 469 FAIL cycles. The page's table keeps the 11
    // largest (1d: 30 of 469 = 6.4%; 1c: 29, 12.6% with 1d) and one row for
    // the other 21, and the page still prints on two.
    std::string many = read_file(station_1_);
    for (int i = 0; i < 30; i++) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "2026-12-21T10:%02d:00+01:00,st%d,%s,P,1,FAIL,%02x,2000,,,,,,L1,ann\r\n", i,
                      i % 4, i % 2 ? "loopcheck-mcp2200" : "tiltcheck", i);
        for (int copies = 0; copies <= i; copies++) {
            many += line;
        }
    }
    write_file(folder_ + "/many.csv", many);
    const Ran crowded =
        report({"--by", "station", "--html", folder_ + "/many.html", folder_ + "/many.csv"});
    ASSERT_EQ(crowded.status.code, 0) << crowded.err;
    write_file(folder_ + "/many-measured.html",
               with_measure(read_file(folder_ + "/many.html"), false));
    const Ran many_dom =
        browse({"--dump-dom", "file://" + folder_ + "/many-measured.html"}, "profile-4");
    const std::string many_laid_out = measured(many_dom.out);
    for (const char *row :
         {"failures: loopcheck-mcp2200|1d|30|6.4%|6.4%\n", "failures: tiltcheck|1c|29|6.2%|12.6%\n",
          "failures: |21 other details|"}) {
        EXPECT_NE(many_laid_out.find(row), std::string::npos) << row << "\n" << many_laid_out;
    }
    // A header, the 11 largest, the rest.
    size_t failure_rows = 0;
    for (size_t at = many_laid_out.find("failures: "); at != std::string::npos;
         at = many_laid_out.find("failures: ", at + 1)) {
        failure_rows++;
    }
    EXPECT_EQ(failure_rows, 13u) << many_laid_out;
    const Ran many_printed = browse({"--print-to-pdf=" + folder_ + "/many.pdf",
                                     "--no-pdf-header-footer", "file://" + folder_ + "/many.html"},
                                    "profile-5");
    ASSERT_EQ(many_printed.status.code, 0) << many_printed.err;
    const std::string many_document = read_file(folder_ + "/many.pdf");
    const auto many_pages =
        std::distance(std::sregex_iterator(many_document.begin(), many_document.end(), page_object),
                      std::sregex_iterator());
    EXPECT_GE(many_pages, 1);
    EXPECT_LE(many_pages, 2);

    // A generated day of five stations per port (bench/sample_day.py, the
    // README's sample): the ports' long names wrap inside the page's width,
    // the hour station st2's fixture wore out is marked on its program's
    // p-chart, a cycle chart per program, and it prints on two pages.
    const Ran made = run({"/usr/bin/env", "python3", BOARDREPORT_SAMPLE_DAY, folder_ + "/day"});
    ASSERT_EQ(made.status.code, 0) << made.err;
    std::vector<std::string> day{"--by", "port", "--html", folder_ + "/day.html"};
    for (const char *station : {"st1", "st2", "st3", "st4", "st5"}) {
        day.push_back(folder_ + "/day/" + station + ".csv");
    }
    ASSERT_EQ(report(day).status.code, 0);
    write_file(folder_ + "/day-measured.html",
               with_measure(read_file(folder_ + "/day.html"), false));
    const std::string day_laid_out = measured(
        browse({"--dump-dom", "file://" + folder_ + "/day-measured.html"}, "profile-6").out);
    EXPECT_NE(day_laid_out.find("tables wider than the page: 0\n"), std::string::npos)
        << day_laid_out;
    EXPECT_TRUE(std::regex_search(day_laid_out, std::regex("svg control-1 700x136 0 17 1\n")))
        << day_laid_out;
    EXPECT_NE(day_laid_out.find("svg cycle-3 "), std::string::npos) << day_laid_out;
    ASSERT_EQ(browse({"--print-to-pdf=" + folder_ + "/day.pdf", "--no-pdf-header-footer",
                      "file://" + folder_ + "/day.html"},
                     "profile-7")
                  .status.code,
              0);
    const std::string day_document = read_file(folder_ + "/day.pdf");
    EXPECT_EQ(
        std::distance(std::sregex_iterator(day_document.begin(), day_document.end(), page_object),
                      std::sregex_iterator()),
        2);
}

} // namespace
