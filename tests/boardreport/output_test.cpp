// Where boardreport writes: never over a log, never a half-written report
// in place of the previous one, and never exit 0 after a failed write.
#include "report_process.h"

#include <filesystem>
#include <map>
#include <regex>

namespace {

namespace fs = std::filesystem;
using namespace reporttest;

// Every file in the folder with its content.
std::map<std::string, std::string> contents(const std::string &folder) {
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::directory_iterator(folder)) {
        files[entry.path().filename().string()] =
            entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                               : read_file(entry.path().string());
    }
    return files;
}

// The names of the files added, removed or changed between two listings.
std::string changed(const std::map<std::string, std::string> &before,
                    const std::map<std::string, std::string> &after) {
    std::string names;
    for (const auto &[name, text] : before) {
        const auto now = after.find(name);
        names += now == after.end()    ? name + " removed; "
                 : now->second != text ? name + " changed; "
                                       : "";
    }
    for (const auto &entry : after) {
        names += before.count(entry.first) ? "" : entry.first + " added; ";
    }
    return names;
}

class Output : public InFolder {
  protected:
    void SetUp() override {
        InFolder::SetUp();
        for (const char *log : {"st1.csv", "st2.csv"}) {
            write_file(folder_ + "/" + log,
                       read_file(std::string(BOARDREPORT_LOGS_DIR) + "/" + log));
        }
        write_file(folder_ + "/notes.txt", "shift notes\r\n");
        write_file(folder_ + "/r.html", "yesterday's page\n");
        write_file(folder_ + "/r.json", "yesterday's json\n");
        fs::create_symlink("st2.csv", folder_ + "/latest.csv");
        fs::create_hard_link(folder_ + "/st1.csv", folder_ + "/copy.csv");
    }
};

// An output name that would land on a log is a wrong command line: exit 2
// before anything is written, every file as it was.
TEST_F(Output, AnOutputOnALogIsRefused) {
    const struct {
        std::vector<std::string> arguments;
        std::string err; // a regular expression
    } cases[] = {
        // The output's name forgotten: the first log taken for it.
        {{"--html", "st1.csv", "st2.csv"}, "^boardreport: st1.csv is a station log"},
        {{"--json", "st1.csv", "st2.csv"}, "^boardreport: st1.csv is a station log"},
        {{"--html=st2.csv", "st1.csv"}, "^boardreport: st2.csv is a station log"},
        // One of the logs read, whatever the spelling, even one that is
        // no station log.
        {{"--html", "./notes.txt", "notes.txt"}, "^boardreport: ./notes.txt is the log notes.txt"},
        {{"--json", "latest.csv", "st2.csv"}, "^boardreport: latest.csv is the log st2.csv"},
        {{"--html", "copy.csv", "st1.csv"}, "^boardreport: copy.csv is the log st1.csv"},
        {{"--json=", "st1.csv"}, "^boardreport: --json needs a file name"},
        {{"--html=", "st1.csv"}, "^boardreport: --html needs a file name"},
        {{"--html", "r.html", "--json", "r.html", "st1.csv"},
         "^boardreport: --html and --json name the same file"},
    };
    const auto before = contents(folder_);
    for (const auto &c : cases) {
        const Ran ran = report_in(folder_, "", c.arguments);
        const std::string label = c.arguments[0] + " " + c.arguments[1];
        EXPECT_TRUE(ran.status.exited && ran.status.code == 2) << label << ": " << ran.err;
        EXPECT_TRUE(std::regex_search(ran.err, std::regex(c.err))) << label << ": " << ran.err;
        EXPECT_EQ(ran.out, "") << label;
        EXPECT_EQ(changed(before, contents(folder_)), "") << label;
    }
}

// A write that fails exits 1 with the system's reason; a report file that
// could not be written whole leaves the previous one, and no partial file.
TEST_F(Output, AFailedWriteIsSaidAndHarmsNothing) {
    const struct {
        std::string setup;
        std::vector<std::string> arguments;
        std::vector<int> closed;
        std::string err;
    } cases[] = {
        {">/dev/full", {"st1.csv"}, {}, "cannot write standard output: No space left on device"},
        {">/dev/full",
         {"--json", "-", "st1.csv"},
         {},
         "cannot write standard output: No space left on device"},
        {">/dev/full",
         {"--html", "-", "st1.csv"},
         {},
         "cannot write standard output: No space left on device"},
        {"", {"st1.csv"}, {1}, "cannot write standard output: Bad file descriptor"},
        // A full disk, as far as boardreport can tell: files may hold 512
        // bytes, and the signal that would end it is ignored.
        {"trap '' XFSZ; ulimit -f 1;",
         {"--html", "r.html", "st1.csv"},
         {},
         "cannot write r.html: File too large"},
        {"trap '' XFSZ; ulimit -f 1;",
         {"--html", "r.html", "--json", "r.json", "st1.csv"},
         {},
         "cannot write r.html: File too large\nboardreport: cannot write r.json: File too large"},
        {"", {"--html", "/nonexistent/r.html", "st1.csv"}, {}, "No such file or directory"},
    };
    const auto before = contents(folder_);
    for (const auto &c : cases) {
        const Ran ran = report_in(folder_, c.setup, c.arguments, c.closed);
        const std::string label = c.setup + " " + c.arguments[0];
        EXPECT_TRUE(ran.status.exited && ran.status.code == 1) << label << ": " << ran.err;
        EXPECT_NE(ran.err.find(c.err), std::string::npos) << label << ": " << ran.err;
        EXPECT_EQ(changed(before, contents(folder_)), "") << label;
    }

    // Written, the report replaces the previous one and leaves nothing else.
    const Ran ran = report_in(folder_, "", {"--html", "r.html", "--json", "r.json", "st1.csv"});
    EXPECT_TRUE(ran.status.exited && ran.status.code == 0) << ran.err;
    auto after = contents(folder_);
    EXPECT_EQ(after["r.html"].compare(0, 15, "<!DOCTYPE html>"), 0);
    EXPECT_EQ(after["r.json"].substr(after["r.json"].size() - 2), "}\n");
    EXPECT_EQ(changed(before, after), "r.html changed; r.json changed; ");
}

} // namespace
