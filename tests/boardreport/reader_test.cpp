// The log reader: boardlog's CSV as it writes it, a line at a time; each
// kind of bad line reported with its line and skipped, and nothing lost
// beside it.
#include "log_reader.h"
#include "log_scan.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace boardreport;

const std::string OLD = "time,host,program,port,board,result,detail,duration_ms\r\n";
const std::string NEW = "time,host,program,port,board,result,detail,duration_ms,usb_id,usb_serial,"
                        "usb_manufacturer,usb_product,usb_path,lot,operator\r\n";

// The record's fields are views into the line: it is kept until the next
// line is parsed.
LineKind parse_line(const std::string &line, Record &record, std::string &why) {
    static LineParser parser;
    static std::string kept;
    kept = line;
    return parser.parse(kept, record, why);
}

TEST(Reader, FieldsAsBoardlogQuotesThem) {
    Record record;
    std::string why;
    ASSERT_EQ(
        parse_line("2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,PASS,0X1D,1350", record, why),
        LineKind::record)
        << why;
    EXPECT_EQ(record.utc_ms, 1797858309000); // 2026-12-21T13:05:09Z
    EXPECT_EQ(record.local_seconds, 1797858309 + 3600);
    EXPECT_EQ(record.result, Result::pass);
    EXPECT_EQ(record.usb_serial, "");

    ASSERT_EQ(parse_line("2026-12-21T14:06:00.250-05:30,\"st,2\",'=loopcheck-ft2232,\"/dev/x "
                         "\"\"y\"\"\",2,FAIL,'-1,2200,0403:6010,'@A1,\"FT\\x0d\\x0aDI\",X,"
                         "1-1.3:1.0,'+L7,'x",
                         record, why),
              LineKind::record)
        << why;
    EXPECT_EQ(record.utc_ms, (1797861960 + 5 * 3600 + 1800) * int64_t{1000} + 250);
    EXPECT_EQ(record.host, "st,2");
    EXPECT_EQ(record.program, "=loopcheck-ft2232"); // the guard quote goes
    EXPECT_EQ(record.port, "/dev/x \"y\"");
    EXPECT_EQ(record.detail, "-1");
    EXPECT_EQ(record.usb_serial, "@A1");
    EXPECT_EQ(record.lot, "+L7");
    EXPECT_EQ(record.operator_name, "'x"); // a quote before anything else stays
    EXPECT_EQ(record.duration_ms, 2200);

    EXPECT_EQ(parse_line(NEW.substr(0, NEW.size() - 2), record, why), LineKind::header);
    EXPECT_EQ(parse_line("\xEF\xBB\xBF" + OLD.substr(0, OLD.size() - 2), record, why),
              LineKind::header);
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
    Record record;
    std::string why;
    for (const auto &c : cases) {
        ASSERT_EQ(parse_line(std::string("2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,") +
                                 c.result + "," + c.detail + ",10",
                             record, why),
                  LineKind::record)
            << c.detail;
        EXPECT_EQ(record.result, c.expected) << c.result << " " << c.detail;
    }
    // In the new layout the result column is taken as written.
    ASSERT_EQ(parse_line("2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,FAIL,no reply,10,,,,,,,",
                         record, why),
              LineKind::record);
    EXPECT_EQ(record.result, Result::fail);
}

// A log in a file of its own, read as the program reads it.
class Scan : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/boardreport-reader-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        for (const std::string &file : files_) {
            unlink(file.c_str());
        }
        rmdir(folder_.c_str());
    }
    std::string write(const std::string &text) {
        const std::string name = folder_ + "/log" + std::to_string(files_.size()) + ".csv";
        std::ofstream(name, std::ios::binary) << text;
        files_.push_back(name);
        return name;
    }
    Summary scan(const std::vector<std::string> &names, const ScanOptions &options = {}) {
        problems_.clear();
        return scan_logs(names, Options{}, options,
                         [this](const Problem &problem) { problems_.push_back(problem); });
    }
    std::string folder_;
    std::vector<std::string> files_;
    std::vector<Problem> problems_;
};

const std::string GOOD = "2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,PASS,0X1D,1350\r\n";

// Each bad line is reported with its own line number and skipped; the good
// line after it is read, whatever the bad line holds.
TEST_F(Scan, MalformedLinesAreReportedWithTheirLineAndSkipped) {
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
        // A station that lost power inside a quoted field: the line end
        // still ends the record.
        {"2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,PASS,\"O'Neil, P\r\n", "quote left open"},
        {"\"two\r\n", "quote left open"},
        {"\r\n", "blank"},
        {"2026-12-21T14:05:09+01:00,st1," + std::string(70000, 'x') + ",COM3,1,PASS,0X1D,1\r\n",
         "longer than"},
    };
    for (const auto &c : cases) {
        // Small buffers too, so that a line meets a buffer's end anywhere.
        for (size_t buffer : {size_t{0}, size_t{256} << 10}) {
            ScanOptions options;
            options.buffer_bytes = buffer;
            const Summary summary = scan({write(OLD + GOOD + c.line + GOOD + GOOD)}, options);
            EXPECT_EQ(summary.records, 3u) << c.says;
            ASSERT_EQ(problems_.size(), 1u) << c.says;
            EXPECT_EQ(problems_[0].line, 3) << c.says;
            EXPECT_NE(problems_[0].what.find(c.says), std::string::npos)
                << c.says << ": " << problems_[0].what;
            EXPECT_EQ(summary.malformed, 1u) << c.says;
        }
    }
}

// The torn record of a station that lost power, then a thousand good ones:
// only the torn line is lost.
TEST_F(Scan, ATornQuotedFieldLosesOnlyItsLine) {
    std::string log = NEW + "2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,PASS,0X1D,1350,,,,,,"
                            "WO-1,\"O'Neil, P\r\n";
    for (int i = 0; i < 1000; i++) {
        log += "2026-12-21T14:05:10+01:00,st1,tiltcheck,COM3,1,PASS,0X1D,1350,,,,,,WO-1,\"O'Neil, "
               "P\"\r\n";
    }
    const Summary summary = scan({write(log)});
    EXPECT_EQ(summary.records, 1000u);
    EXPECT_EQ(summary.malformed, 1u);
}

// The record cap is on the record: its line end is not counted.
TEST_F(Scan, TheRecordCapLeavesOutTheLineEnd) {
    const std::string head = "2026-12-21T14:05:09+01:00,st1,tiltcheck,COM3,1,PASS,";
    const std::string tail = ",1350";
    auto record_of = [&](size_t bytes) {
        return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
    };
    const size_t cap = station_log::MAX_RECORD_BYTES;
    for (const char *end : {"\r\n", "\n"}) {
        const Summary summary = scan({write(OLD + record_of(cap - 1) + end + record_of(cap) + end +
                                            record_of(cap + 1) + end + GOOD)});
        EXPECT_EQ(summary.records, 3u) << cap;
        ASSERT_EQ(problems_.size(), 1u);
        EXPECT_EQ(problems_[0].line, 4);
    }
}

TEST_F(Scan, AFileThatIsNotALogIsRefusedAtItsFirstLine) {
    for (const std::string &text :
         {std::string("name,age\r\nann,5\r\n"), GOOD, "\xEF\xBB\xBF" + NEW.substr(1)}) {
        const Summary summary = scan({write(text)});
        ASSERT_EQ(summary.refused_files.size(), 1u);
        EXPECT_EQ(summary.records, 0u);
        ASSERT_EQ(problems_.size(), 1u);
        EXPECT_EQ(problems_[0].line, 1);
    }
    // A header that a spreadsheet saved with its byte order mark is one.
    EXPECT_EQ(scan({write("\xEF\xBB\xBF" + OLD + GOOD)}).records, 1u);
    // No bytes at all: nothing to say.
    EXPECT_TRUE(scan({write("")}).refused_files.empty());
    // Logs joined with cat: each line's own number of fields says its layout.
    const Summary joined = scan({write(OLD + GOOD + NEW +
                                       "2026-12-21T14:05:10+01:00,st1,loopcheck-ft2232,C,1,PASS,"
                                       "d,1,,S9,,,,L,\r\n")});
    EXPECT_EQ(joined.records, 2u);
    EXPECT_EQ(joined.groups.at(0).boards, 1u);
}

// Line numbers stay those of the file when it is read in parts.
TEST_F(Scan, PartsKeepTheFilesLineNumbers) {
    std::string log = OLD;
    for (int i = 0; i < 200; i++) {
        log += i % 50 == 7 ? std::string("bad\r\n") : GOOD;
    }
    ScanOptions options;
    options.part_bytes = 1000;
    options.threads = 3;
    const Summary summary = scan({write(log)}, options);
    EXPECT_EQ(summary.records, 196u);
    ASSERT_EQ(problems_.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(problems_[i].line, static_cast<long>(2 + 7 + 50 * i));
    }
}

// A log whose times go backwards is named, read whole or in parts; its
// figures are those of the same lines in order.
TEST_F(Scan, ALogOutOfTimeOrderIsNamed) {
    std::string in_order = OLD, backwards = OLD;
    for (int i = 0; i < 100; i++) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "2026-12-21T08:%02d:%02dZ,st1,tiltcheck,COM3,1,PASS,0X1D,1350\r\n", i / 60,
                      i % 60);
        in_order += line;
        std::snprintf(line, sizeof line,
                      "2026-12-21T08:%02d:%02dZ,st1,tiltcheck,COM3,1,PASS,0X1D,1350\r\n",
                      (99 - i) / 60, (99 - i) % 60);
        backwards += line;
    }
    ScanOptions parts;
    parts.part_bytes = 500;
    parts.threads = 3;
    for (const ScanOptions &options : {ScanOptions{}, parts}) {
        const std::string sorted_name = write(in_order);
        const Summary sorted = scan({sorted_name}, options);
        EXPECT_TRUE(sorted.out_of_order_files.empty());
        const std::string name = write(backwards);
        const Summary summary = scan({name}, options);
        EXPECT_EQ(summary.out_of_order_files, std::vector<std::string>{name});
        EXPECT_DOUBLE_EQ(summary.all.in_use_seconds, sorted.all.in_use_seconds);
        EXPECT_TRUE(problems_.empty());
    }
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
    // Before 1970 an hour is still the hour it is in.
    Moment moment;
    ASSERT_TRUE(parse_log_time("1969-12-31T19:00:00-05:00", moment));
    EXPECT_EQ(civil_text(floor_div(moment.local_seconds, 3600) * 3600, true), "1969-12-31 19:00");
    EXPECT_EQ(floor_div(-1, 3600), -1);
    EXPECT_EQ(floor_div(-3600, 3600), -1);
    EXPECT_EQ(floor_div(3599, 3600), 0);
}

} // namespace
