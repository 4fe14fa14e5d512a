// The log reader: boardlog's CSV as it writes it, each kind of bad line
// reported with its line and skipped, and logs merged in time order.
#include "log_reader.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace boardreport;

const std::string OLD = "time,host,program,port,board,result,detail,duration_ms\r\n";
const std::string NEW = "time,host,program,port,board,result,detail,duration_ms,usb_id,usb_serial,"
                        "usb_manufacturer,usb_product,usb_path,lot,operator\r\n";

struct Read {
    std::vector<Record> records;
    std::vector<Problem> problems;
    long malformed = 0;
    bool refused = false;
};

std::unique_ptr<LogReader> reader_of(const std::string &text, const std::string &name,
                                     std::vector<Problem> &problems) {
    return std::make_unique<LogReader>(std::make_unique<std::istringstream>(text), name,
                                       [&problems](const Problem &p) { problems.push_back(p); });
}

Read read_log(const std::string &text) {
    Read read;
    auto reader = reader_of(text, "station.csv", read.problems);
    Record record;
    while (reader->next(record)) {
        read.records.push_back(record);
    }
    read.malformed = reader->malformed();
    read.refused = reader->refused();
    return read;
}

TEST(Reader, ReadsBothHeadersFieldsAsBoardlogQuotesThem) {
    const Read read = read_log(
        OLD + "2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,PASS,0X1D,1350\r\n" + NEW +
        "2026-12-21T14:06:00.250-05:30,\"st,2\",'=loopcheck-ft2232,\"/dev/x \"\"y\"\"\",2,FAIL,"
        "'-1,2200,0403:6010,'@A1,\"FT\r\nDI\",X,1-1.3:1.0,'+L7,'x\n");
    ASSERT_TRUE(read.problems.empty()) << read.problems[0].what;
    ASSERT_EQ(read.records.size(), 2u);
    const Record &old_row = read.records[0];
    EXPECT_EQ(old_row.utc_seconds, 1797858309); // 2026-12-21T13:05:09Z
    EXPECT_EQ(old_row.local_seconds, 1797858309 + 3600);
    EXPECT_EQ(old_row.result, Result::pass);
    EXPECT_EQ(old_row.usb_serial, "");
    const Record &new_row = read.records[1];
    EXPECT_EQ(new_row.utc_seconds, 1797861960 + 5 * 3600 + 1800); // 14:06 at -05:30
    EXPECT_EQ(new_row.host, "st,2");
    EXPECT_EQ(new_row.program, "=loopcheck-ft2232"); // the guard quote goes
    EXPECT_EQ(new_row.port, "/dev/x \"y\"");
    EXPECT_EQ(new_row.detail, "-1");
    EXPECT_EQ(new_row.usb_serial, "@A1");
    EXPECT_EQ(new_row.usb_manufacturer, "FT\r\nDI");
    EXPECT_EQ(new_row.lot, "+L7");
    EXPECT_EQ(new_row.operator_name, "'x"); // a quote before anything else stays
    EXPECT_EQ(new_row.duration_ms, 2200);
}

// Logs from before the ERROR result: the detail tells a station fault from
// a failed board, as boardlog tells them now.
TEST(Reader, OldHeaderDetailsOfStationFaultsAreErrors) {
    const struct {
        const char *result, *detail;
        Result expected;
    } cases[] = {
        {"FAIL", "no port", Result::error},
        {"FAIL", "port lost", Result::error},
        {"FAIL", "no binary mode", Result::error},
        {"FAIL", "no SPI mode", Result::error},
        {"FAIL", "no verdict", Result::error},
        {"FAIL", "no reply", Result::error},
        {"FAIL", "0XFFFFFFFF", Result::fail},
        {"FAIL", "74", Result::fail},
        {"PASS", "echo", Result::pass},
        {"ERROR", "port lost", Result::error},
    };
    for (const auto &c : cases) {
        const Read read = read_log(OLD + "2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1," +
                                   c.result + "," + c.detail + ",10\r\n");
        ASSERT_EQ(read.records.size(), 1u) << c.detail;
        EXPECT_EQ(read.records[0].result, c.expected) << c.result << " " << c.detail;
    }
    // In the new layout the result column is taken as written.
    const Read read = read_log(NEW + "2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,FAIL,"
                                     "no reply,10,,,,,,,\r\n");
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(read.records[0].result, Result::fail);
}

// Each bad line is reported with its own line number (a quoted line end
// counts as a line) and skipped; the good line after it is read.
TEST(Reader, MalformedLinesAreReportedWithTheirLineAndSkipped) {
    const std::string good = "2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,PASS,0X1D,1350\r\n";
    const struct {
        std::string line;
        std::string says;
    } cases[] = {
        {"2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,PASS,0X1D\r\n", "7 fields, not 8"},
        {"2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,PASS,0X1D,1350,x\r\n", "9 fields"},
        {"2026-12-21 14:05:09,st1,tiltcheck,COM3,1,PASS,0X1D,1350\r\n", "time"},
        {"2026-12-21T14:05:09,st1,tiltcheck,COM3,1,PASS,0X1D,1350\r\n", "offset"},
        {"2026-02-30T14:05:09+01:00,st1,tiltcheck,COM3,1,PASS,0X1D,1350\r\n", "time"},
        {"2026-12-21T24:05:09+01:00,st1,tiltcheck,COM3,1,PASS,0X1D,1350\r\n", "time"},
        {"2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,one,PASS,0X1D,1350\r\n", "board"},
        {"2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,pass,0X1D,1350\r\n", "result"},
        {"2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,PASS,0X1D,-5\r\n", "duration_ms"},
        {"2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,PASS,0X1D,\r\n", "duration_ms"},
        {"2026-12-21T14:05:09+01:00,st1,\"tilt\"check,COM3,1,PASS,0X1D,1350\r\n", "quote"},
        {"2026-12-21T14:05:09+01:00,st1,ti\"lt,COM3,1,PASS,0X1D,1350\r\n", "quote"},
        {"\r\n", "blank"},
        {"2026-12-21T14:05:09+01:00,st1," + std::string(70000, 'x') + ",COM3,1,PASS,0X1D,1\r\n",
         "longer than"},
    };
    for (const auto &c : cases) {
        const Read read = read_log(OLD + good + "\"two\r\nlines\",x\r\n" + c.line + good);
        ASSERT_EQ(read.records.size(), 2u) << c.says;
        ASSERT_EQ(read.problems.size(), 2u) << c.says;
        EXPECT_EQ(read.problems[0].line, 3);
        EXPECT_EQ(read.problems[1].file, "station.csv");
        EXPECT_EQ(read.problems[1].line, 5) << c.says;
        EXPECT_NE(read.problems[1].what.find(c.says), std::string::npos)
            << c.says << ": " << read.problems[1].what;
        EXPECT_EQ(read.malformed, 2);
    }
    // A quote left open takes the rest of the file into one record, which
    // is reported; a long one is cut at the record limit and reading goes on.
    const Read open_quote = read_log(OLD + good + "2026-12-21T14:05:09+01:00,\"st1\r\n" + good);
    EXPECT_EQ(open_quote.records.size(), 1u);
    EXPECT_EQ(open_quote.malformed, 1);
}

TEST(Reader, AFileThatIsNotALogIsRefusedAtItsFirstLine) {
    for (const std::string &text : {std::string("name,age\r\nann,5\r\n"),
                                    std::string("2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,"
                                                "PASS,0X1D,1\r\n"),
                                    "\xEF\xBB\xBF" + NEW.substr(1)}) {
        const Read read = read_log(text);
        EXPECT_TRUE(read.refused);
        EXPECT_TRUE(read.records.empty());
        ASSERT_EQ(read.problems.size(), 1u);
        EXPECT_EQ(read.problems[0].line, 1);
    }
    // A header that a spreadsheet saved with its byte order mark is one.
    EXPECT_EQ(read_log("\xEF\xBB\xBF" + OLD + "2026-12-21T14:05:09+01:00,st1,t,C,1,PASS,d,1\r\n")
                  .records.size(),
              1u);
    // No bytes at all: nothing to say.
    EXPECT_FALSE(read_log("").refused);
    // Logs joined with cat: each header switches the layout.
    const Read joined = read_log(OLD + "2026-12-21T14:05:09+01:00,st1,t,C,1,PASS,d,1\r\n" + NEW +
                                 "2026-12-21T14:05:10+01:00,st1,t,C,1,PASS,d,1,,S9,,,,L,\r\n");
    ASSERT_EQ(joined.records.size(), 2u);
    EXPECT_EQ(joined.records[1].usb_serial, "S9");
}

std::string row(const std::string &time, const std::string &host) {
    return time + "," + host + ",tiltcheck,COM3,1,PASS,0X1D,1\r\n";
}

TEST(Merge, RecordsComeInTimeOrderAcrossLogsAndABackwardsLogIsReportedOnce) {
    std::vector<Problem> problems;
    std::vector<std::unique_ptr<LogReader>> readers;
    readers.push_back(reader_of(OLD + row("2026-12-21T08:00:00+01:00", "a1") +
                                    row("2026-12-21T08:00:20+01:00", "a2") +
                                    row("2026-12-21T08:00:40+01:00", "a3"),
                                "a.csv", problems));
    // 07:00:10Z is 08:00:10 in +01:00: between a1 and a2.
    readers.push_back(reader_of(
        OLD + row("2026-12-21T07:00:10Z", "b1") + row("2026-12-21T08:00:20+01:00", "b2") +
            row("2026-12-21T08:00:05+01:00", "b3") + row("2026-12-21T08:00:04+01:00", "b4") +
            row("2026-12-21T08:00:50+01:00", "b5"),
        "b.csv", problems));
    readers.push_back(reader_of(OLD, "empty.csv", problems));
    MergedLogs logs(std::move(readers));
    std::string order;
    while (const Record *record = logs.next()) {
        order += record->host + " ";
    }
    // Ties go to the earlier log; b3 and b4 come as b.csv has them.
    EXPECT_EQ(order, "a1 b1 a2 b2 b3 b4 a3 b5 ");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].file, "b.csv");
    EXPECT_EQ(problems[0].line, 4);
    EXPECT_NE(problems[0].what.find("earlier than line 3"), std::string::npos) << problems[0].what;
}

TEST(Time, BoundsTakeTheUnitTheyName) {
    TimeBound bound;
    ASSERT_TRUE(parse_time_bound("2026-12-21", bound));
    EXPECT_EQ(bound.span_seconds, 86400);
    EXPECT_FALSE(bound.has_offset);
    ASSERT_TRUE(parse_time_bound("2026-12-21 08:30", bound));
    EXPECT_EQ(bound.span_seconds, 60);
    ASSERT_TRUE(parse_time_bound("2026-12-21T08:30:15+02:00", bound));
    EXPECT_EQ(bound.span_seconds, 1);
    EXPECT_TRUE(bound.has_offset);
    EXPECT_EQ(bound.seconds, 1797841815 - 2 * 3600);
    for (const char *bad : {"2026-12", "2026-13-01", "21.12.2026", "2026-12-21T8:30", "", "x"}) {
        EXPECT_FALSE(parse_time_bound(bad, bound)) << bad;
    }
    EXPECT_EQ(civil_text(1797841815, true), "2026-12-21 08:00");
    EXPECT_EQ(civil_text(951782400, false), "2000-02-29");
}

} // namespace
