// Windows binding of the log (the interface is log_file_binding.h, the
// rules are log_file.cpp's): a handle that may only append, a byte-range
// lock for the lock, and a thread of the system's for the writer.
//
// The log is opened so that other programs may read and append but not
// rename or remove it while boardlog runs: it is never reopened.
#include "log_file.h"
#include "log_file_binding.h"
#include "windows_common.h"

#include <windows.h>

#include <cstdio>

namespace boardlog {

struct RawLog {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::string path;
    bool disk = false;
};

namespace {

// The lock is one byte far beyond any real record: it keeps boardlogs from
// writing at the same time without keeping any other program from the
// records (Windows' byte-range locks bind every writer of the range).
const DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFF;

OVERLAPPED lock_place() {
    OVERLAPPED place = {};
    place.OffsetHigh = LOCK_OFFSET_HIGH;
    return place;
}

} // namespace

RawLog *raw_open(const std::string &path, RawOpened &opened, std::string &why) {
    // Append access only: every write goes to the end, whoever else appends.
    const DWORD access = FILE_APPEND_DATA | GENERIC_READ;
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE file = CreateFileA(path.c_str(), access, sharing, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    opened = file != INVALID_HANDLE_VALUE ? RawOpened::created : RawOpened::existing;
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        file = CreateFileA(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (is_folder(path)) {
            why = "it is a folder";
        } else if (error == ERROR_PATH_NOT_FOUND) {
            why = "the folder " + folder_of(path) + " does not exist";
        } else if (error == ERROR_SHARING_VIOLATION) {
            why = "another program holds it open";
        } else {
            why = system_message(error);
        }
        opened = RawOpened::failed;
        return nullptr;
    }
    RawLog *log = new RawLog;
    log->file = file;
    log->path = path;
    log->disk = GetFileType(file) == FILE_TYPE_DISK;
    return log;
}

void raw_close(RawLog *log) {
    CloseHandle(log->file);
    delete log;
}

bool raw_on_disk(const RawLog &log) {
    return log.disk;
}

RawLock raw_try_lock(RawLog &log) {
    OVERLAPPED place = lock_place();
    if (LockFileEx(log.file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &place) != 0) {
        return RawLock::taken;
    }
    const DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? RawLock::held
                                                                      : RawLock::unavailable;
}

void raw_unlock(RawLog &log) {
    OVERLAPPED place = lock_place();
    UnlockFileEx(log.file, 0, 1, 0, &place);
}

long long raw_size(const RawLog &log) {
    LARGE_INTEGER size = {};
    return GetFileSizeEx(log.file, &size) != 0 ? size.QuadPart : -1;
}

size_t raw_read_at(const RawLog &log, long long offset, char *bytes, size_t count) {
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(log.file, bytes, static_cast<DWORD>(count), &got, &position) != 0 ? got : 0;
}

bool raw_append(RawLog &log, const char *bytes, size_t count, size_t &put, std::string &why) {
    put = 0;
    while (put < count) {
        DWORD wrote = 0;
        const BOOL done =
            WriteFile(log.file, bytes + put, static_cast<DWORD>(count - put), &wrote, nullptr);
        put += wrote;
        if (done == 0 || wrote == 0) {
            why = done == 0 ? system_message(GetLastError()) : "the file takes no more";
            return false;
        }
    }
    return true;
}

// Through a handle of its own: the log's own handle may only append.
void raw_cut_back(RawLog &log, long long size) {
    HANDLE file = CreateFileA(log.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    LARGE_INTEGER end = {};
    end.QuadPart = size;
    if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN) != 0) {
        SetEndOfFile(file);
    }
    CloseHandle(file);
}

bool raw_sync(const RawLog &log, std::string &why) {
    // Only a file on a disk can be flushed to it.
    if (log.disk && FlushFileBuffers(log.file) == 0) {
        why = system_message(GetLastError());
        return false;
    }
    return true;
}

bool raw_still_named(const RawLog &, const std::string &) {
    return true; // nobody can rename or remove it while it is open
}

void raw_remove(const std::string &path) {
    DeleteFileA(path.c_str());
}

void raw_pause_ms(int ms) {
    Sleep(static_cast<DWORD>(ms));
}

// ---- The writer's thread -----------------------------------------------

struct WriterSync::Native {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE woken = CONDITION_VARIABLE_INIT;
};

WriterSync::WriterSync() : native_(std::make_unique<Native>()) {}

WriterSync::~WriterSync() = default;

void WriterSync::lock() {
    AcquireSRWLockExclusive(&native_->lock);
}

void WriterSync::unlock() {
    ReleaseSRWLockExclusive(&native_->lock);
}

void WriterSync::wake() {
    WakeAllConditionVariable(&native_->woken);
}

void WriterSync::wait(int timeout_ms) {
    SleepConditionVariableSRW(&native_->woken, &native_->lock,
                              timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms), 0);
}

namespace {

struct ThreadStart {
    void (*run)(void *);
    void *context;
};

DWORD WINAPI thread_main(LPVOID start_pointer) {
    const ThreadStart start = *static_cast<ThreadStart *>(start_pointer);
    delete static_cast<ThreadStart *>(start_pointer);
    start.run(start.context);
    return 0;
}

} // namespace

bool start_writer_thread(void (*run)(void *context), void *context, std::string &why) {
    auto *start = new ThreadStart{run, context};
    HANDLE thread = CreateThread(nullptr, 0, thread_main, start, 0, nullptr);
    if (thread == nullptr) {
        delete start;
        why = system_message(GetLastError());
        return false;
    }
    CloseHandle(thread);
    return true;
}

// ---- Labels of a record ------------------------------------------------

std::string host_name() {
    char name[256];
    DWORD size = sizeof name;
    if (GetComputerNameExA(ComputerNameDnsHostname, name, &size) == 0) {
        return "";
    }
    return std::string(name, size);
}

std::string local_time_text() {
    SYSTEMTIME utc = {};
    SYSTEMTIME local = {};
    GetSystemTime(&utc);
    SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
    FILETIME utc_file = {};
    FILETIME local_file = {};
    SystemTimeToFileTime(&utc, &utc_file);
    SystemTimeToFileTime(&local, &local_file);
    ULARGE_INTEGER utc_ticks = {};
    ULARGE_INTEGER local_ticks = {};
    utc_ticks.LowPart = utc_file.dwLowDateTime;
    utc_ticks.HighPart = utc_file.dwHighDateTime;
    local_ticks.LowPart = local_file.dwLowDateTime;
    local_ticks.HighPart = local_file.dwHighDateTime;
    // 100 ns ticks; offsets are whole minutes.
    const long long ticks_per_minute = 600000000LL;
    long long difference = static_cast<long long>(local_ticks.QuadPart - utc_ticks.QuadPart);
    long minutes = static_cast<long>(
        (difference + (difference < 0 ? -1 : 1) * ticks_per_minute / 2) / ticks_per_minute);
    char sign = minutes < 0 ? '-' : '+';
    minutes = minutes < 0 ? -minutes : minutes;
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u%c%02ld:%02ld", local.wYear,
                  local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, sign,
                  minutes / 60, minutes % 60);
    return text;
}

} // namespace boardlog
