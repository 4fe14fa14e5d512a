// The log's format as both programs see it: what boardlog writes for a
// field, what boardreport takes back from it, and which lines are headers.
#include "station_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace station_log;

// Control bytes become \x and two hex digits, while bytes of UTF-8 letters pass unchanged. A
// leading =, +, - or @ gets a single quote in front, and a field with a comma or double quote is
// quoted with its inner quotes doubled.
TEST(Field, IsPrintableNeverAFormulaAndComesBackUnguarded) {
    struct Case {
        std::string given, written, read_back; // read_back: unquoted, less the guard
    };
    // The guard is decided on the escaped text: a tab before =1 is written as \x09, so the field
    // starts with a backslash and needs no guard. The NUL case passes its length of 8, because a
    // plain literal would end at the NUL.
    const Case cases[] = {
        {"COM3", "COM3", "COM3"},
        {"", "", ""},
        {"a,b", "\"a,b\"", "a,b"},
        {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\""},
        {"two\r\nlines", "two\\x0d\\x0alines", "two\\x0d\\x0alines"},
        {"\x1b[31mred\x07\tx\x7f", "\\x1b[31mred\\x07\\x09x\\x7f", "\\x1b[31mred\\x07\\x09x\\x7f"},
        {std::string("nul\0byte", 8), "nul\\x00byte", "nul\\x00byte"},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"",
         "=HYPERLINK(\"http://x\",\"y\")"},
        {"+1", "'+1", "+1"},
        {"-2+3", "'-2+3", "-2+3"},
        {"@SUM(A1)", "'@SUM(A1)", "@SUM(A1)"},
        {"'=x", "'=x", "=x"}, // a quote the operator typed is not told from a guard
        {"a=b-c", "a=b-c", "a=b-c"},
        {"\t=1", "\\x09=1", "\\x09=1"},
        {"M\xc3\xbcller", "M\xc3\xbcller", "M\xc3\xbcller"},
    };
    for (const Case &c : cases) {
        const std::string written = encode_field(c.given);
        EXPECT_EQ(written, c.written) << c.given;
        // A raw line break would split one record into two lines, even inside quotes, for a reader
        // that goes line by line.
        EXPECT_EQ(written.find_first_of("\r\n"), std::string::npos) << c.given;
        std::string unquoted = written;
        // Quoting is undone before the guard is taken off, because the guard sits inside the
        // quotes.
        if (!unquoted.empty() && unquoted.front() == '"') {
            unquoted = unquoted.substr(1, unquoted.size() - 2);
            for (size_t at = unquoted.find("\"\""); at != std::string::npos;
                 at = unquoted.find("\"\"", at + 1)) {
                // One quote of the pair stays at `at`, and the search resumes behind it, so it is
                // not paired again with a quote that follows.
                unquoted.erase(at, 1);
            }
        }
        EXPECT_EQ(std::string(without_formula_guard(unquoted)), c.read_back) << c.given;
    }
}

// The three known headers have 16, 15 and 8 columns, and each shorter one is the beginning of the
// longer.
TEST(Header, EachVersionIsKnownByItsColumnsAndNothingElseIsOne) {
    EXPECT_EQ(header_line(), "time,host,program,port,board,result,detail,duration_ms,usb_id,"
                             "usb_serial,usb_manufacturer,usb_product,usb_path,lot,operator,"
                             "board_serial\r\n");
    EXPECT_EQ(header_line(UNSCANNED_COLUMNS),
              "time,host,program,port,board,result,detail,duration_ms,usb_id,"
              "usb_serial,usb_manufacturer,usb_product,usb_path,lot,operator\r\n");
    EXPECT_EQ(header_line(OLD_COLUMNS),
              "time,host,program,port,board,result,detail,duration_ms\r\n");
    // A copy of the names, so that one can be altered below.
    std::vector<std::string_view> fields(COLUMN_NAMES, COLUMN_NAMES + COLUMNS);
    EXPECT_EQ(header_columns(fields.data(), COLUMNS), COLUMNS);
    EXPECT_EQ(header_columns(fields.data(), UNSCANNED_COLUMNS), UNSCANNED_COLUMNS);
    EXPECT_EQ(header_columns(fields.data(), OLD_COLUMNS), OLD_COLUMNS);
    // Nine correct names in the right order are still no header: the count has to be that of a
    // known version, and 0 is the answer for everything else.
    EXPECT_EQ(header_columns(fields.data(), OLD_COLUMNS + 1), 0u);
    // Names are compared with their case, so a single capital letter is enough to turn the header
    // down.
    fields[PORT] = "Port";
    EXPECT_EQ(header_columns(fields.data(), COLUMNS), 0u);
    EXPECT_EQ(header_columns(fields.data(), 0), 0u);
}

TEST(Outcome, WordsComeBackAndStationFaultsAreErrorsWhateverTheVerdict) {
    for (Outcome outcome : {Outcome::pass, Outcome::fail, Outcome::error}) {
        Outcome read = Outcome::pass;
        ASSERT_TRUE(outcome_from_word(outcome_word(outcome), read));
        EXPECT_EQ(read, outcome);
    }
    // A word that is not known must leave the caller's variable alone. It starts as fail, so a
    // stray write of pass would show.
    Outcome untouched = Outcome::fail;
    EXPECT_FALSE(outcome_from_word("pass", untouched));
    EXPECT_FALSE(outcome_from_word("PASSED", untouched));
    EXPECT_EQ(untouched, Outcome::fail);

    // These details tell of the station and not of the board, so they give error even beside a
    // passing verdict.
    const char *const faults[] = {"no port",     "port lost",  "no binary mode",
                                  "no SPI mode", "no verdict", "no reply"};
    for (const char *fault : faults) {
        EXPECT_EQ(outcome_of(true, fault), Outcome::error) << fault;
        EXPECT_EQ(outcome_of(false, fault), Outcome::error) << fault;
    }
    EXPECT_EQ(outcome_of(true, "0X1D"), Outcome::pass);
    EXPECT_EQ(outcome_of(true, "echo"), Outcome::pass);
    EXPECT_EQ(outcome_of(false, "0XFFFFFFFF"), Outcome::fail);
    // The detail must match a fault text exactly. With a trailing space it is an ordinary detail,
    // and the verdict decides.
    EXPECT_EQ(outcome_of(false, "no port "), Outcome::fail);
}

} // namespace
