// Windows relay of boardlog (the contract is in relay.h): the tester's
// standard streams are pipes, which the testers read and write as they
// would a console.
//
// One pipe carries both the tester's standard output and its standard
// error, so that its texts keep the order in which it wrote them; boardlog
// passes them on, untouched (CR LF included), to its own standard output.
// Keys go to the tester's standard input as bytes: from a console one key
// at a time, an arrow or function key as the single byte 0xE0 (not Esc);
// from a pipe or a file as they come, and the end of that input closes the
// tester's. Ctrl-C reaches the tester through the console they share;
// boardlog outlives it to record how the run ended, and ends with its code.
#include "relay.h"
#include "windows_common.h"

#include "../console/console_keys.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace boardlog {

namespace {

const DWORD CHUNK = 4096;

bool is_file(const std::string &path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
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

// The keys' way to the tester. With a KeyHook the operator's keys, the
// station's (plug to test) and the tester's output each reach the hook
// from a thread of their own, one at a time under the lock.
struct KeyPump {
    HANDLE source;
    HANDLE sink;
    bool console;
    const KeyHook *hook = nullptr;
    CRITICAL_SECTION lock;
    bool sink_closed = false;
    bool tester_ended = false;
    HANDLE wake = nullptr;        // set when the tester's output may hold a prompt
    HANDLE output_came = nullptr; // set at each chunk, for the pause watch
};

bool send(HANDLE sink, const unsigned char *bytes, DWORD count) {
    DWORD put = 0;
    return WriteFile(sink, bytes, count, &put, nullptr) != 0 && put == count;
}

// The operator's keys (typed), less what the hook keeps for itself, or the
// station's, to the tester; false once the tester has gone.
bool pass_on(KeyPump *pump, std::string keys, bool typed) {
    if (pump->hook == nullptr) {
        return send(pump->sink, reinterpret_cast<const unsigned char *>(keys.data()),
                    static_cast<DWORD>(keys.size()));
    }
    EnterCriticalSection(&pump->lock);
    if (typed && pump->hook->on_keys) {
        keys = pump->hook->on_keys(keys.data(), keys.size());
    }
    if (typed && !keys.empty() && pump->hook->on_typed) {
        pump->hook->on_typed();
    }
    const bool sent =
        !pump->sink_closed &&
        (keys.empty() || send(pump->sink, reinterpret_cast<const unsigned char *>(keys.data()),
                              static_cast<DWORD>(keys.size())));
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

// The station's keys: after each prompt, and at every look the hook asks
// for. The tester reads its keys from a pipe, so nothing is echoed.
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
            pass_on(pump, keys, false);
        }
    }
}

// Tells the hook each time the output has been quiet for OUTPUT_PAUSE_MS
// after a chunk.
DWORD WINAPI watch_pauses(LPVOID context) {
    KeyPump *pump = static_cast<KeyPump *>(context);
    for (;;) {
        WaitForSingleObject(pump->output_came, INFINITE);
        while (WaitForSingleObject(pump->output_came, OUTPUT_PAUSE_MS) == WAIT_OBJECT_0) {
        }
        EnterCriticalSection(&pump->lock);
        const bool ended = pump->tester_ended;
        if (!ended) {
            pump->hook->on_output_pause();
        }
        LeaveCriticalSection(&pump->lock);
        if (ended) {
            return 0;
        }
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
        std::string keys;
        if (pump->console) {
            keys = next_console_keys(pump->source);
        } else {
            char buffer[CHUNK];
            DWORD got = 0;
            if (ReadFile(pump->source, buffer, CHUNK, &got, nullptr) != 0) {
                keys.assign(buffer, got);
            }
        }
        if (keys.empty()) {
            break;
        }
        if (!pass_on(pump, keys, true)) {
            break;
        }
    }
    close_sink(pump);
    return 0;
}

struct HookThreads {
    HANDLE station = nullptr; // give_station_keys
    HANDLE pause = nullptr;   // watch_pauses
};

HookThreads start_hook_threads(KeyPump &pump, const KeyHook *hook) {
    HookThreads threads;
    InitializeCriticalSection(&pump.lock);
    pump.hook = hook;
    if (hook->take_keys) {
        pump.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        threads.station = CreateThread(nullptr, 0, give_station_keys, &pump, 0, nullptr);
    }
    if (hook->on_output_pause) {
        pump.output_came = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        threads.pause = CreateThread(nullptr, 0, watch_pauses, &pump, 0, nullptr);
    }
    return threads;
}

void wake_hook_threads(const KeyPump &pump) {
    for (HANDLE event : {pump.wake, pump.output_came}) {
        if (event != nullptr) {
            SetEvent(event);
        }
    }
}

// The tester's output has ended: the threads that act on it end too.
void stop_hook_threads(KeyPump &pump, const HookThreads &threads) {
    EnterCriticalSection(&pump.lock);
    pump.tester_ended = true;
    LeaveCriticalSection(&pump.lock);
    wake_hook_threads(pump);
    for (HANDLE thread : {threads.station, threads.pause}) {
        if (thread != nullptr) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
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

} // namespace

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
    HookThreads threads;
    if (hook != nullptr) {
        threads = start_hook_threads(pump, hook);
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
        if (hook == nullptr) {
            on_output(buffer, got);
        } else {
            EnterCriticalSection(&pump.lock);
            on_output(buffer, got);
            LeaveCriticalSection(&pump.lock);
            wake_hook_threads(pump);
        }
    }
    CloseHandle(output_read);
    if (hook != nullptr) {
        stop_hook_threads(pump, threads);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    end.status = static_cast<int>(code);
    return end;
}

bool keys_are_typed() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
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

} // namespace boardlog
