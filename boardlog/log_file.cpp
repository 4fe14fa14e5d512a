// The log's rules, the same on every platform (the contract is in
// log_file.h): the header check under the lock, the lock's bounded wait and
// its warning, a record appended under the lock and a short write's
// take-back, and the successor of a log renamed away.
#include "log_file.h"

#include "log_file_binding.h"

namespace boardlog {

struct LogFile::Handle {
    RawLog *raw = nullptr;
    std::string path;
    std::string header;
    bool on_disk = false;
    bool created = false;     // by this run
    bool lock_missed = false; // not had within LOCK_WAIT_MS: not waited for again
};

namespace {

const int LOCK_STEP_MS = 10;

std::string lock_warning(const std::string &path, RawLock tried, const char *what_goes_on) {
    const std::string problem =
        tried == RawLock::held ? "another program holds the lock of " + path + " for more than " +
                                     std::to_string(LOCK_WAIT_MS / 1000) + " s"
                               : "the file system of " + path + " has no locks";
    return problem + "; " + what_goes_on + " without the lock";
}

// Takes the log's lock, waiting at most LOCK_WAIT_MS, and not at all once
// it has been missed; false (with the warning, the first time) without it.
bool take_lock(LogFile::Handle &log, const char *what_goes_on, std::string &warning) {
    for (int waited = 0;; waited += LOCK_STEP_MS) {
        const RawLock tried = raw_try_lock(*log.raw);
        if (tried == RawLock::taken) {
            return true;
        }
        if (tried == RawLock::unavailable || log.lock_missed || waited >= LOCK_WAIT_MS) {
            if (!log.lock_missed) {
                warning = lock_warning(log.path, tried, what_goes_on);
            }
            log.lock_missed = true;
            return false;
        }
        raw_pause_ms(LOCK_STEP_MS);
    }
}

bool ends_with_line_end(const RawLog &raw, long long size) {
    char last = '\n';
    return size <= 0 || (raw_read_at(raw, size - 1, &last, 1) == 1 && last == '\n');
}

// Writes text at the end whole, the lock held by the caller where there is
// one. What went in of a short write is cut off again only while it is the
// last thing in the file: then the file ends as before. Anything another
// program put after it stays; the next record's line end ends the part.
bool append_whole(LogFile::Handle &log, const std::string &text, std::string &why) {
    size_t put = 0;
    if (!log.on_disk) {
        return raw_append(*log.raw, text.data(), text.size(), put, why);
    }
    const long long before = raw_size(*log.raw);
    std::string record = text;
    if (!ends_with_line_end(*log.raw, before)) {
        record = "\r\n" + record;
    }
    if (raw_append(*log.raw, record.data(), record.size(), put, why)) {
        return true;
    }
    if (put > 0 && before >= 0 && raw_size(*log.raw) == before + static_cast<long long>(put)) {
        raw_cut_back(*log.raw, before);
    }
    return false;
}

void close_log(LogFile::Handle &log) {
    if (log.raw != nullptr) {
        raw_close(log.raw);
        log.raw = nullptr;
    }
}

// Opens the log at its path and makes sure it starts with the header: a
// new or empty file gets it, under the lock, so that two boardlogs
// starting on one new file write it once.
bool open_log(LogFile::Handle &log, LogFile::Opening &opening) {
    RawOpened opened = RawOpened::failed;
    log.raw = raw_open(log.path, opened, opening.why);
    if (log.raw == nullptr) {
        return false;
    }
    log.created = opened == RawOpened::created;
    log.on_disk = raw_on_disk(*log.raw);
    if (!log.on_disk) {
        return true;
    }
    const bool locked = take_lock(log, "its header is checked", opening.warning);
    bool good = true;
    if (raw_size(*log.raw) == 0) {
        good = append_whole(log, log.header, opening.why);
    } else {
        char text[512];
        const size_t got = raw_read_at(*log.raw, 0, text, sizeof text);
        const std::string start(text, got);
        const std::string line = start.substr(0, start.find_first_of("\r\n"));
        if (line + "\r\n" != log.header) {
            opening.first_line = line;
            opening.why = "it does not start with this boardlog's header";
            good = false;
        }
    }
    if (locked) {
        raw_unlock(*log.raw);
    }
    if (!good) {
        close_log(log);
        if (log.created) {
            raw_remove(log.path);
        }
    }
    return good;
}

} // namespace

LogFile::LogFile() : handle_(std::make_unique<Handle>()) {}

LogFile::~LogFile() {
    close_log(*handle_);
}

bool LogFile::open(const std::string &path, const std::string &header, Opening &opening) {
    handle_->path = path;
    handle_->header = header;
    return open_log(*handle_, opening);
}

bool LogFile::on_disk() const {
    return handle_->on_disk;
}

bool LogFile::append(const std::string &records, std::string &why, std::string &warning) {
    Handle &log = *handle_;
    if (log.on_disk && (log.raw == nullptr || !raw_still_named(*log.raw, log.path))) {
        // Renamed or removed: the records start the log's successor.
        close_log(log);
        Opening opening;
        const bool opened = open_log(log, opening);
        warning = opening.warning;
        if (!opened) {
            why = opening.why + (opening.first_line.empty() ? "" : " (" + opening.first_line + ")");
            return false;
        }
    }
    const bool locked = log.on_disk && take_lock(log, "records are appended", warning);
    const bool written = append_whole(log, records, why);
    if (locked) {
        raw_unlock(*log.raw);
    }
    return written && raw_sync(*log.raw, why);
}

void LogFile::discard() {
    Handle &log = *handle_;
    if (!log.created || log.raw == nullptr || !raw_still_named(*log.raw, log.path) ||
        raw_size(*log.raw) > static_cast<long long>(log.header.size())) {
        return;
    }
    close_log(log);
    raw_remove(log.path);
}

} // namespace boardlog
