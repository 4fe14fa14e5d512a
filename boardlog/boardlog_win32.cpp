// Windows binding of boardlog: the tester's standard streams are pipes,
// which the testers read and write as they would a console.
//
// One pipe carries both the tester's standard output and its standard
// error, so that its texts keep the order in which it wrote them; boardlog
// passes them on, untouched (CR LF included), to its own standard output.
// Keys go to the tester's standard input as bytes: from a console one key
// at a time, an arrow or function key as the single byte 0xE0 (not Esc);
// from a pipe or a file as they come, and the end of that input closes the
// tester's. Ctrl-C reaches the tester through the console they share;
// boardlog outlives it to record how the run ended, and ends with its code.
#include "log_file.h"
#include "relay.h"

#include "../console/console_keys.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace boardlog {

namespace {

const DWORD CHUNK = 4096;

std::string system_message(DWORD error) {
    char *text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : "";
    LocalFree(text);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error) : message;
}

bool is_folder(const std::string &path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_file(const std::string &path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string folder_of(const std::string &path) {
    size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos) {
        return ".";
    }
    return path.substr(0, slash == 0 || (slash == 2 && path[1] == ':') ? slash + 1 : slash);
}

// One word of a command line as the C runtime splits it again into argv.
std::string quoted(const std::string &word) {
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
        return word;
    }
    std::string text = "\"";
    size_t backslashes = 0;
    for (char character : word) {
        if (character == '\\') {
            backslashes++;
            continue;
        }
        text.append(character == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        text += character;
        backslashes = 0;
    }
    text.append(backslashes * 2, '\\');
    return text + "\"";
}

struct KeyPump {
    HANDLE source;
    HANDLE sink;
    bool console;
    // With the station's keys (a KeyHook): they and the operator's share
    // the sink, and the hook is called by one thread at a time.
    const KeyHook *hook = nullptr;
    CRITICAL_SECTION lock;
    bool sink_closed = false;
    bool tester_ended = false;
    HANDLE wake = nullptr; // set when the tester's output may hold a prompt
};

bool send(HANDLE sink, const unsigned char *bytes, DWORD count) {
    DWORD put = 0;
    return WriteFile(sink, bytes, count, &put, nullptr) != 0 && put == count;
}

// The operator's keys, or the station's, to the tester; false once the
// tester has gone.
bool pass_on(KeyPump *pump, const unsigned char *bytes, DWORD count, bool typed) {
    if (pump->hook == nullptr) {
        return send(pump->sink, bytes, count);
    }
    EnterCriticalSection(&pump->lock);
    if (typed) {
        pump->hook->on_typed();
    }
    const bool sent = !pump->sink_closed && send(pump->sink, bytes, count);
    LeaveCriticalSection(&pump->lock);
    return sent;
}

void close_sink(KeyPump *pump) {
    if (pump->hook != nullptr) {
        EnterCriticalSection(&pump->lock);
    }
    pump->sink_closed = true;
    CloseHandle(pump->sink);
    if (pump->hook != nullptr) {
        LeaveCriticalSection(&pump->lock);
    }
}

// The next keys from the console, read as input events, so that the
// console keeps its own modes and Ctrl-C stays its signal (it ends the
// tester, as it would alone). The testers' key table decides, as it does
// for a tester on the console: a typed character is its byte, an arrow,
// function or editing key the one byte TESTER_EXTENDED_KEY, not Esc; every
// other event is no key. One key press is one key, as the tester alone
// takes it.
std::string next_console_keys(HANDLE console) {
    for (;;) {
        INPUT_RECORD event;
        DWORD count = 0;
        if (ReadConsoleInputA(console, &event, 1, &count) == 0) {
            return "";
        }
        if (count != 1 || event.EventType != KEY_EVENT) {
            continue;
        }
        const KEY_EVENT_RECORD &key = event.Event.KeyEvent;
        switch (tester_key_kind(key, key.uChar.AsciiChar != 0)) {
        case TESTER_KEY_CHARACTER:
            return std::string(1, key.uChar.AsciiChar);
        case TESTER_KEY_EXTENDED:
            return std::string(1, static_cast<char>(TESTER_EXTENDED_KEY));
        default:
            break;
        }
    }
}

DWORD WINAPI pump_keys(LPVOID context) {
    KeyPump *pump = static_cast<KeyPump *>(context);
    for (;;) {
        if (pump->console) {
            const std::string keys = next_console_keys(pump->source);
            if (keys.empty() || !pass_on(pump, reinterpret_cast<const unsigned char *>(keys.data()),
                                         static_cast<DWORD>(keys.size()), true)) {
                break;
            }
        } else {
            unsigned char buffer[CHUNK];
            DWORD got = 0;
            if (ReadFile(pump->source, buffer, CHUNK, &got, nullptr) == 0 || got == 0 ||
                !pass_on(pump, buffer, got, true)) {
                break;
            }
        }
    }
    close_sink(pump);
    return 0;
}

// The station's keys: after each prompt, and every look the hook asks for.
// The tester reads its keys from a pipe, so nothing is echoed.
DWORD WINAPI give_station_keys(LPVOID context) {
    KeyPump *pump = static_cast<KeyPump *>(context);
    for (;;) {
        EnterCriticalSection(&pump->lock);
        const bool ended = pump->tester_ended;
        const int look = ended ? 0 : pump->hook->look_again_ms();
        LeaveCriticalSection(&pump->lock);
        if (ended) {
            return 0;
        }
        WaitForSingleObject(pump->wake, look < 0 ? INFINITE : static_cast<DWORD>(look));
        EnterCriticalSection(&pump->lock);
        const std::string keys = pump->tester_ended ? "" : pump->hook->take_keys();
        LeaveCriticalSection(&pump->lock);
        if (!keys.empty()) {
            pass_on(pump, reinterpret_cast<const unsigned char *>(keys.data()),
                    static_cast<DWORD>(keys.size()), false);
        }
    }
}

// The tester shares the console and ends by Ctrl-C as it would alone;
// boardlog stays to record that. Closing the window ends both.
BOOL WINAPI on_console_event(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

std::string with_exe(const std::string &name) {
    size_t slash = name.find_last_of("\\/:");
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    return last.find('.') == std::string::npos ? name + ".exe" : name;
}

const DWORD HEADER_LOCK_OFFSET_HIGH = 0x7FFFFFFF;

} // namespace

struct LogFile::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::string path;
    std::string header;
    bool created = false; // by this run
};

namespace {

// Waits for the header lock at most HEADER_LOCK_WAIT_MS; false when
// another program held it all that time.
bool lock_within_bound(HANDLE file, OVERLAPPED &lock_at) {
    const DWORD step_ms = 10;
    for (DWORD waited = 0;; waited += step_ms) {
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                       &lock_at) != 0) {
            return true;
        }
        if (waited >= static_cast<DWORD>(HEADER_LOCK_WAIT_MS)) {
            return false;
        }
        Sleep(step_ms);
    }
}

bool read_at(HANDLE file, long long offset, char *bytes, DWORD count, DWORD &got) {
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ReadFile(file, bytes, count, &got, &position) != 0;
}

long long size_of(HANDLE file) {
    LARGE_INTEGER size = {};
    return GetFileSizeEx(file, &size) != 0 ? size.QuadPart : -1;
}

// Cuts the file back to size through a handle of its own: the log's own
// handle may only append.
void cut_back(const std::string &path, long long size) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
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

// Appends text whole: a part that went in is cut off again.
bool append_whole(const LogFile::Handle &log, const std::string &text, std::string &why) {
    const bool disk = GetFileType(log.file) == FILE_TYPE_DISK;
    const long long before = disk ? size_of(log.file) : 0;
    std::string record = text;
    char last = '\n';
    DWORD got = 0;
    if (disk && before > 0 && read_at(log.file, before - 1, &last, 1, got) && got == 1 &&
        last != '\n') {
        record = "\r\n" + record;
    }
    DWORD put = 0;
    if (WriteFile(log.file, record.data(), static_cast<DWORD>(record.size()), &put, nullptr) != 0 &&
        put == record.size()) {
        return true;
    }
    why = system_message(GetLastError());
    const long long after = disk ? size_of(log.file) : 0;
    // Only what this write put there: another program's record stays.
    if (disk && after > before && after < before + static_cast<long long>(record.size())) {
        cut_back(log.path, before);
    }
    return false;
}

} // namespace

LogFile::LogFile() : handle_(std::make_unique<Handle>()) {}

LogFile::~LogFile() {
    if (handle_->file != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_->file);
    }
}

bool LogFile::open(const std::string &path, const std::string &header, Opening &opening) {
    Handle &log = *handle_;
    log.path = path;
    log.header = header;
    // Append access only: every write goes to the end, whoever else appends.
    const DWORD access = FILE_APPEND_DATA | GENERIC_READ;
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE file = CreateFileA(path.c_str(), access, sharing, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    log.created = file != INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        file = CreateFileA(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (is_folder(path)) {
            opening.why = "it is a folder";
        } else if (error == ERROR_PATH_NOT_FOUND) {
            opening.why = "the folder " + folder_of(path) + " does not exist";
        } else if (error == ERROR_SHARING_VIOLATION) {
            opening.why = "another program holds it open";
        } else {
            opening.why = system_message(error);
        }
        return false;
    }
    log.file = file;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        return true;
    }
    // A lock on one byte far beyond any real record: it keeps two boardlogs
    // from both writing a header without ever blocking the other's records.
    OVERLAPPED lock_at = {};
    lock_at.OffsetHigh = HEADER_LOCK_OFFSET_HIGH;
    const bool locked = lock_within_bound(file, lock_at);
    if (!locked) {
        opening.warning = "another program holds the lock of " + path + " for more than " +
                          std::to_string(HEADER_LOCK_WAIT_MS / 1000) +
                          " s; its header is checked without the lock";
    }
    bool good = true;
    if (size_of(file) == 0) {
        good = append_whole(log, header, opening.why);
    } else {
        char text[512];
        DWORD got = 0;
        std::string line;
        if (read_at(file, 0, text, sizeof text, got)) {
            line.assign(text, got);
        }
        line.resize(std::min(line.size(), line.find_first_of("\r\n")));
        if (line + "\r\n" != header) {
            opening.first_line = line;
            opening.why = "it does not start with this boardlog's header";
            good = false;
        }
    }
    if (locked) {
        UnlockFileEx(file, 0, 1, 0, &lock_at);
    }
    if (!good) {
        CloseHandle(file);
        log.file = INVALID_HANDLE_VALUE;
        if (log.created) {
            DeleteFileA(path.c_str());
        }
    }
    return good;
}

bool LogFile::append(const std::string &record, std::string &why) {
    if (!append_whole(*handle_, record, why)) {
        return false;
    }
    // Only a file on a disk can be flushed to it.
    if (GetFileType(handle_->file) == FILE_TYPE_DISK && FlushFileBuffers(handle_->file) == 0) {
        why = system_message(GetLastError());
        return false;
    }
    return true;
}

void LogFile::discard() {
    Handle &log = *handle_;
    if (!log.created || log.file == INVALID_HANDLE_VALUE ||
        size_of(log.file) > static_cast<long long>(log.header.size())) {
        return;
    }
    CloseHandle(log.file);
    log.file = INVALID_HANDLE_VALUE;
    DeleteFileA(log.path.c_str());
}

void fill_closed_standard_streams() {
    // Windows hands out handles, not the lowest free number: nothing to do.
}

// Where Windows itself would find the program: a path as given, else
// boardlog's own folder (the testers are installed beside it), the current
// folder, the system folders and the PATH.
std::string locate_program(const std::string &name, std::string &why) {
    std::string file = with_exe(name);
    if (file.find_first_of("\\/:") != std::string::npos) {
        if (is_file(file)) {
            return file;
        }
        why = is_folder(file) ? "it is a folder" : "no such file";
        return "";
    }
    char own[MAX_PATH] = {};
    DWORD length = GetModuleFileNameA(nullptr, own, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        std::string beside = folder_of(own) + "\\" + file;
        if (is_file(beside)) {
            return beside;
        }
    }
    char found[MAX_PATH];
    length = SearchPathA(nullptr, file.c_str(), nullptr, MAX_PATH, found, nullptr);
    if (length > 0 && length < MAX_PATH && is_file(found)) {
        return found;
    }
    why = "no such program beside boardlog, here or on the PATH";
    return "";
}

TesterEnd run_tester(const std::string &path, const std::vector<std::string> &argv,
                     const std::function<void(const char *, size_t)> &on_output,
                     const KeyHook *hook) {
    TesterEnd end;
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE keys_read = nullptr;
    HANDLE keys_write = nullptr;
    HANDLE output_read = nullptr;
    HANDLE output_write = nullptr;
    if (CreatePipe(&keys_read, &keys_write, &inherited, 0) == 0 ||
        CreatePipe(&output_read, &output_write, &inherited, 0) == 0) {
        end.why_not_started = "cannot make pipes for the tester: " + system_message(GetLastError());
        return end;
    }
    SetHandleInformation(keys_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);

    std::string command_line;
    for (const std::string &word : argv) {
        command_line += (command_line.empty() ? "" : " ") + quoted(word);
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = keys_read;
    startup.hStdOutput = output_write;
    startup.hStdError = output_write;
    PROCESS_INFORMATION process = {};
    SetConsoleCtrlHandler(on_console_event, TRUE);
    if (CreateProcessA(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &startup, &process) == 0) {
        end.why_not_started = "cannot start " + path + ": " + system_message(GetLastError());
        for (HANDLE pipe_end : {keys_read, keys_write, output_read, output_write}) {
            CloseHandle(pipe_end);
        }
        return end;
    }
    end.started = true;
    CloseHandle(process.hThread);
    CloseHandle(keys_read);
    CloseHandle(output_write);

    static KeyPump pump;
    pump.source = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    pump.console = GetConsoleMode(pump.source, &mode) != 0;
    pump.sink = keys_write;
    HANDLE station_thread = nullptr;
    if (hook != nullptr) {
        InitializeCriticalSection(&pump.lock);
        pump.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        pump.hook = hook;
        station_thread = CreateThread(nullptr, 0, give_station_keys, &pump, 0, nullptr);
    }
    HANDLE pump_thread = CreateThread(nullptr, 0, pump_keys, &pump, 0, nullptr);
    if (pump_thread == nullptr) {
        close_sink(&pump); // no keys: the tester reads the end of input
    } else {
        CloseHandle(pump_thread);
    }

    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    char buffer[CHUNK];
    DWORD got = 0;
    while (ReadFile(output_read, buffer, CHUNK, &got, nullptr) != 0 && got > 0) {
        DWORD put = 0;
        WriteFile(output, buffer, got, &put, nullptr);
        if (hook != nullptr) {
            EnterCriticalSection(&pump.lock);
            on_output(buffer, got);
            LeaveCriticalSection(&pump.lock);
            SetEvent(pump.wake);
        } else {
            on_output(buffer, got);
        }
    }
    CloseHandle(output_read);
    if (station_thread != nullptr) {
        EnterCriticalSection(&pump.lock);
        pump.tester_ended = true;
        LeaveCriticalSection(&pump.lock);
        SetEvent(pump.wake);
        WaitForSingleObject(station_thread, INFINITE);
        CloseHandle(station_thread);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    end.status = static_cast<int>(code);
    return end;
}

bool standard_error_joins_output() {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(output, &mode) != 0 && GetConsoleMode(errors, &mode) != 0) {
        return true;
    }
    BY_HANDLE_FILE_INFORMATION out = {};
    BY_HANDLE_FILE_INFORMATION err = {};
    return GetFileInformationByHandle(output, &out) != 0 &&
           GetFileInformationByHandle(errors, &err) != 0 &&
           out.dwVolumeSerialNumber == err.dwVolumeSerialNumber &&
           out.nFileIndexHigh == err.nFileIndexHigh && out.nFileIndexLow == err.nFileIndexLow;
}

void end_as(const TesterEnd &end) {
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(end.status));
}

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
