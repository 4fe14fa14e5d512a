/*
 * Decides whether a report may go to a given name and writes it there without exposing a
 * half-written file. output_refusal() only inspects the name and the logs, and write_report() does
 * not repeat its checks, so the refusal has to be asked for first. A file's text goes to a new
 * file beside the target, which then takes the target's name in one rename.
 */
#include "report_output.h"

#include "station_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#ifndef O_BINARY
// Windows needs this flag to keep newlines untranslated; elsewhere 0 leaves the open flags
// unchanged.
#define O_BINARY 0
#endif

namespace boardreport {

namespace {

namespace fs = std::filesystem;

// Whether the file's first line is a station log's header, of any version.
bool starts_as_station_log(const std::string &name) {
    std::ifstream file(name, std::ios::binary);
    std::string line;
    if (!file || !std::getline(file, line) || line.size() > station_log::MAX_RECORD_BYTES) {
        return false;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // The extra slot lets a line with too many fields be counted as COLUMNS + 1 instead of passing
    // for a complete header.
    std::array<std::string_view, station_log::COLUMNS + 1> fields;
    size_t count = 0;
    const std::string_view rest(line);
    size_t start = 0;
    while (count < fields.size()) {
        const size_t comma = rest.find(',', start);
        // At the last field comma is npos; the length is then far too large and substr() cuts it
        // to the end of the line.
        fields[count++] = rest.substr(start, comma - start);
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return station_log::header_columns(fields.data(), count) != 0;
}

// write() until all is written; false with errno set.
bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        // A call may write less than asked, so the loop advances by what was written.
        const unsigned chunk = size > (1U << 20) ? 1U << 20 : static_cast<unsigned>(size);
        const auto written = ::write(fd, data, chunk);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

std::string reason(int error) {
    return std::strerror(error);
}

} // namespace

std::string output_refusal(const std::string &name, const std::vector<std::string> &logs) {
    if (name.empty()) {
        return "an output needs a file name (- for standard output)";
    }
    std::error_code error;
    if (name == "-" || !fs::exists(name, error)) {
        return "";
    }
    for (const std::string &log : logs) {
        // Compares the files themselves, so ./a.csv matches a.csv, and so does a link to it.
        if (log != "-" && fs::equivalent(name, log, error)) {
            std::string why = name;
            why += " is the log ";
            why += log;
            return why + ", which the report reads: not overwritten";
        }
    }
    // The type is tested first, so that a pipe or device is never opened for reading.
    if (fs::is_regular_file(name, error) && starts_as_station_log(name)) {
        return name + " is a station log: not overwritten";
    }
    return "";
}

bool write_report(const std::string &name, const std::string &text, std::string &why) {
    if (name == "-") {
        if (!write_all(1, text.data(), text.size())) {
            why = reason(errno);
            return false;
        }
        return true;
    }
    // Beside the target, so that the rename stays on its file system.
    std::string partial;
    int fd = -1;
    // O_EXCL refuses a name already in use, and the next attempt number is then tried; any other
    // error ends the search.
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        partial = name + ".partial-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        why = reason(errno);
        return false;
    }
    bool written = write_all(fd, text.data(), text.size());
    // Saved now because close() may change errno.
    int error = errno;
    // Some write errors surface only at close; the target must not be replaced after one.
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    std::error_code renamed;
    if (written) {
        // Replaces the target where it exists, on Windows too.
        fs::rename(partial, name, renamed);
        error = renamed.value();
    }
    if (!written || renamed) {
        std::remove(partial.c_str());
        why = renamed ? renamed.message() : reason(error);
        return false;
    }
    return true;
}

} // namespace boardreport
