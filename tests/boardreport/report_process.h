// boardreport as a process in a test's own folder, and the folder's files.
#ifndef TESTS_BOARDREPORT_REPORT_PROCESS_H
#define TESTS_BOARDREPORT_REPORT_PROCESS_H

#include "child_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace reporttest {

struct Ran {
    testsupport::ExitStatus status;
    std::string out, err;
};

inline Ran run(const std::vector<std::string> &argv, const std::vector<int> &closed = {}) {
    testsupport::ChildProcess child(argv, {}, -1, closed);
    child.close_stdin();
    Ran ran;
    ran.status = child.finish(std::chrono::seconds(60));
    ran.out = child.out();
    ran.err = child.err();
    return ran;
}

// boardreport in `folder`, through sh so that a case can set the shell's
// redirections and limits first (`setup`, e.g. "ulimit -f 1;").
inline Ran report_in(const std::string &folder, const std::string &setup,
                     const std::vector<std::string> &arguments,
                     const std::vector<int> &closed = {}) {
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "cd \"$1\" && shift && " + setup + " exec \"$0\" \"$@\"",
                                  BOARDREPORT_PROGRAM, folder};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, closed);
}

inline std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder per test, removed after it.
class InFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/boardreport-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string path(const std::string &name) const {
        return folder_ + "/" + name;
    }
    std::string folder_;
};

} // namespace reporttest

#endif
