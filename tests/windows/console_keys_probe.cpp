// Runs under Wine with a console (standard input a terminal, so that Wine
// gives the process one): puts input events into its own console's queue
// with WriteConsoleInputW, as a keyboard, a mouse or a window would, and
// checks what the console binding makes of them.
//
//   console_keys_probe SCENARIO
//
// Prints "PASS SCENARIO" and exits 0, or "FAIL SCENARIO: reason" and exits
// 1. A key that does not come within KEY_LIMIT_MS is a failure, never a
// hang.
#include "console.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

const DWORD KEY_LIMIT_MS = 20000;

HANDLE console_input = INVALID_HANDLE_VALUE;
std::string failure;

INPUT_RECORD key_event(WORD virtual_key, WORD scan_code, wchar_t character, bool down,
                       DWORD state = 0) {
    INPUT_RECORD event{};
    event.EventType = KEY_EVENT;
    event.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    event.Event.KeyEvent.wRepeatCount = 1;
    event.Event.KeyEvent.wVirtualKeyCode = virtual_key;
    event.Event.KeyEvent.wVirtualScanCode = scan_code;
    event.Event.KeyEvent.uChar.UnicodeChar = character;
    event.Event.KeyEvent.dwControlKeyState = state;
    return event;
}

// A press and a release, as a keyboard sends them.
std::vector<INPUT_RECORD> keystroke(WORD virtual_key, WORD scan_code, wchar_t character,
                                    DWORD state = 0) {
    return {key_event(virtual_key, scan_code, character, true, state),
            key_event(virtual_key, scan_code, character, false, state)};
}

// A letter or a digit: its virtual-key code is its upper-case character.
std::vector<INPUT_RECORD> letter(char c, DWORD state = 0) {
    const WORD virtual_key = static_cast<WORD>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return keystroke(virtual_key, 0, static_cast<wchar_t>(c), state);
}

std::vector<INPUT_RECORD> up_arrow() {
    return keystroke(VK_UP, 0x48, 0, ENHANCED_KEY);
}

// The character that is byte 0xE0 in the console's code page (an O with an
// acute accent in code page 850, alpha in 437).
wchar_t character_e0() {
    const char byte = static_cast<char>(0xE0);
    wchar_t wide = 0;
    MultiByteToWideChar(GetConsoleCP(), 0, &byte, 1, &wide, 1);
    return wide;
}

INPUT_RECORD other_event(WORD type) {
    INPUT_RECORD event{};
    event.EventType = type;
    switch (type) {
    case FOCUS_EVENT:
        event.Event.FocusEvent.bSetFocus = TRUE;
        break;
    case MOUSE_EVENT:
        event.Event.MouseEvent.dwMousePosition = {3, 4};
        event.Event.MouseEvent.dwEventFlags = MOUSE_MOVED;
        break;
    case MENU_EVENT:
        event.Event.MenuEvent.dwCommandId = 1;
        break;
    case WINDOW_BUFFER_SIZE_EVENT:
        event.Event.WindowBufferSizeEvent.dwSize = {80, 25};
        break;
    default:
        break;
    }
    return event;
}

bool put(const std::vector<INPUT_RECORD> &events) {
    DWORD written = 0;
    if (WriteConsoleInputW(console_input, events.data(), static_cast<DWORD>(events.size()),
                           &written) == 0) {
        failure = "WriteConsoleInputW failed: " + std::to_string(GetLastError());
        return false;
    }
    return true;
}

std::vector<INPUT_RECORD> joined(std::initializer_list<std::vector<INPUT_RECORD>> parts) {
    std::vector<INPUT_RECORD> all;
    for (const auto &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

DWORD queued_events() {
    DWORD count = 0;
    GetNumberOfConsoleInputEvents(console_input, &count);
    return count;
}

// wait_key() in a thread of its own, so that a key that never comes fails
// the scenario instead of hanging it.
struct Waiter {
    HANDLE thread = nullptr;
    int key = -1;

    static DWORD WINAPI run(LPVOID self) {
        static_cast<Waiter *>(self)->key = wait_key();
        return 0;
    }
    void start() {
        thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
    }
    bool done_within(DWORD ms) const {
        return WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    }
};

bool expect_key(int wanted, const char *what) {
    Waiter waiter;
    waiter.start();
    if (!waiter.done_within(KEY_LIMIT_MS)) {
        failure = std::string("no key came for ") + what;
        return false;
    }
    if (waiter.key != wanted) {
        failure = std::string(what) + ": key " + std::to_string(waiter.key) + ", wanted " +
                  std::to_string(wanted);
        return false;
    }
    return true;
}

bool expect_keys(const std::vector<std::pair<int, const char *>> &keys) {
    for (const auto &[wanted, what] : keys) {
        if (!expect_key(wanted, what)) {
            return false;
        }
    }
    return true;
}

// Polls the queue from the test's side only: the binding under test must
// sleep, the test may look.
bool queue_empties() {
    for (DWORD waited = 0; waited < KEY_LIMIT_MS; waited += 5) {
        if (queued_events() == 0) {
            return true;
        }
        Sleep(5);
    }
    failure = "the queue still holds " + std::to_string(queued_events()) + " events";
    return false;
}

// ---- Scenarios -------------------------------------------------------------

// The runtime gives an arrow as 0xE0 and a second code; both make one key,
// and the key after it is the next one, whether it was typed ahead or comes
// later.
bool arrow_is_one_key() {
    return put(joined({up_arrow(), letter('b')})) &&
           expect_keys({{0xE0, "the arrow"}, {'b', "the key typed ahead after the arrow"}}) &&
           put(up_arrow()) && expect_key(0xE0, "the arrow alone") && put(letter('c')) &&
           expect_key('c', "the key typed after the arrow alone");
}

// 0xE0 as a character is one code: the key typed after it stays waiting.
bool character_e0_is_one_key() {
    if (!put(joined({keystroke(0, 0, character_e0()), letter('k')})) ||
        !expect_key(0xE0, "the character 0xE0")) {
        return false;
    }
    if (!console_key_waiting()) {
        failure = "the key typed after the character 0xE0 was swallowed";
        return false;
    }
    return expect_key('k', "the key after the character 0xE0");
}

// Events around a key that can never make one are passed over; presses of
// keys with a character, and of arrows, are kept in order.
bool only_keys_count() {
    const std::vector<INPUT_RECORD> noise = {
        other_event(FOCUS_EVENT),
        other_event(MOUSE_EVENT),
        other_event(MENU_EVENT),
        other_event(WINDOW_BUFFER_SIZE_EVENT),
        key_event('X', 0x2D, L'x', false),
        key_event(VK_SHIFT, 0x2A, 0, true, SHIFT_PRESSED),
        key_event(VK_CONTROL, 0x1D, 0, true, LEFT_CTRL_PRESSED | SHIFT_PRESSED),
        key_event(VK_CONTROL, 0x1D, 0, false, SHIFT_PRESSED),
        key_event(VK_CAPITAL, 0x3A, 0, true, SHIFT_PRESSED),
    };
    const std::vector<INPUT_RECORD> release_shift = {key_event(VK_SHIFT, 0x2A, 0, false)};
    return put(joined({noise, letter('A', SHIFT_PRESSED), release_shift, noise, letter('1'),
                       up_arrow(), letter('2'), noise})) &&
           expect_keys({{'A', "the shifted letter"},
                        {'1', "the first digit"},
                        {0xE0, "the arrow"},
                        {'2', "the second digit"}});
}

// A prompt with only releases and other events queued reads them away and
// goes on waiting; the key that comes then is read.
bool prompt_waits_past_events() {
    if (!put(joined({letter('q'), {other_event(FOCUS_EVENT), other_event(MOUSE_EVENT)}})) ||
        !expect_key('q', "the first key")) {
        return false;
    }
    Waiter waiter;
    waiter.start();
    if (!queue_empties()) {
        failure = "the waiting prompt left its events queued: " + failure;
        return false;
    }
    if (waiter.done_within(0)) {
        failure = "the prompt returned key " + std::to_string(waiter.key) + " with none typed";
        return false;
    }
    if (!put(letter('z')) || !waiter.done_within(KEY_LIMIT_MS)) {
        failure = "the waiting prompt never read the key typed";
        return false;
    }
    if (waiter.key != 'z') {
        failure = "the waiting prompt read key " + std::to_string(waiter.key);
        return false;
    }
    return true;
}

// Events that make no key, queued: the key test reports no key and reads
// them all away. `queued` names them for the failure.
bool key_test_reads_away(const std::vector<INPUT_RECORD> &events, const std::string &queued) {
    if (!put(events)) {
        return false;
    }
    if (console_key_waiting()) {
        failure = "a key was reported with only " + queued + " queued";
        return false;
    }
    if (queued_events() != 0) {
        failure = "the key test left " + std::to_string(queued_events()) + " such events queued";
        return false;
    }
    return true;
}

// The traffic loop asks for a key between passes: events that make no key
// are no key, a press is.
bool key_test_sees_only_keys() {
    if (!key_test_reads_away({other_event(FOCUS_EVENT), key_event('Q', 0x10, L'q', false),
                              key_event(VK_SHIFT, 0x2A, 0, true, SHIFT_PRESSED)},
                             "a focus event, a release and Shift")) {
        return false;
    }
    if (!put(up_arrow()) || !console_key_waiting()) {
        failure = "an arrow was not reported as a key";
        return false;
    }
    return expect_key(0xE0, "the arrow");
}

// Keys that make no key for a tester, each as a keyboard sends it (press
// and release): Clear (keypad 5 with NumLock off), the volume and Menu
// keys, Pause, and a keypad key typed with Alt held (a character by its
// number, which the console gives when Alt is let go).
std::vector<INPUT_RECORD> keys_that_make_no_key() {
    return joined({keystroke(VK_CLEAR, 0x4C, 0), keystroke(VK_VOLUME_UP, 0x30, 0, ENHANCED_KEY),
                   keystroke(VK_APPS, 0x5D, 0, ENHANCED_KEY),
                   keystroke(VK_APPS, 0x5D, 0, ENHANCED_KEY), keystroke(VK_PAUSE, 0x45, 0),
                   keystroke(VK_HOME, 0x47, 0, LEFT_ALT_PRESSED)});
}

// Keys without a character that are one key each, with a letter between
// them: F1, F12, keypad Home with NumLock off, Delete, Ctrl-Right.
std::vector<INPUT_RECORD> keys_without_a_character() {
    return joined({keystroke(VK_F1, 0x3B, 0), letter('a'), keystroke(VK_F12, 0x58, 0), letter('b'),
                   keystroke(VK_HOME, 0x47, 0), letter('c'),
                   keystroke(VK_DELETE, 0x53, 0, ENHANCED_KEY), letter('d'),
                   keystroke(VK_RIGHT, 0x4D, 0, ENHANCED_KEY | LEFT_CTRL_PRESSED), letter('e')});
}

// With only keys that make no key queued, no key is waiting (the traffic
// loop goes on) and a prompt waits, having read them away; the next key is
// read.
bool keys_that_make_no_key_are_passed_over() {
    if (!key_test_reads_away(keys_that_make_no_key(),
                             "Clear, volume, Menu, Pause and Alt-keypad")) {
        return false;
    }
    Waiter waiter;
    waiter.start();
    if (!put(keys_that_make_no_key()) || !queue_empties()) {
        return false;
    }
    if (waiter.done_within(0)) {
        failure = "the prompt returned key " + std::to_string(waiter.key) + " with none typed";
        return false;
    }
    if (!put(letter('z')) || !waiter.done_within(KEY_LIMIT_MS) || waiter.key != 'z') {
        failure = "the prompt did not read the key typed after them";
        return false;
    }
    return true;
}

bool keys_without_a_character_are_one_key_each() {
    return put(keys_without_a_character()) && expect_keys({{0xE0, "F1"},
                                                           {'a', "the key after F1"},
                                                           {0xE0, "F12"},
                                                           {'b', "the key after F12"},
                                                           {0xE0, "keypad Home"},
                                                           {'c', "the key after keypad Home"},
                                                           {0xE0, "Delete"},
                                                           {'d', "the key after Delete"},
                                                           {0xE0, "Ctrl-Right"},
                                                           {'e', "the key after Ctrl-Right"}});
}

// Reads keys from a pipe (as a tester under boardlog does) up to a 'q' and
// prints them; boardlog passes its output on.
int keys_up_to_q(const char *who) {
    std::string codes;
    for (int key = 0; key != 'q';) {
        key = wait_key();
        codes += " " + std::to_string(key);
    }
    printf("%s:%s\n", who, codes.c_str());
    return 0;
}

// The same keystrokes, to this program on the console and then through
// boardlog to this program on a pipe: both print the keys they took, which
// the test compares.
bool boardlog_passes_the_keys_the_tester_takes(const char *boardlog) {
    const std::vector<INPUT_RECORD> keystrokes =
        joined({keys_that_make_no_key(), keys_without_a_character(), up_arrow(),
                keystroke(0, 0, character_e0()), letter('q')});
    if (!put(keystrokes)) {
        return false;
    }
    keys_up_to_q("alone");
    if (!put(keystrokes)) {
        return false;
    }
    char own[MAX_PATH];
    GetModuleFileNameA(nullptr, own, MAX_PATH);
    char log[MAX_PATH];
    GetTempPathA(MAX_PATH, log);
    strncat(log, "console_keys_probe.csv", MAX_PATH - strlen(log) - 1);
    std::string command = std::string("\"") + boardlog + "\" -o \"" + log + "\" \"" + own +
                          "\" keys_up_to_q_from_a_pipe";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process) == 0) {
        failure = "cannot start boardlog: " + std::to_string(GetLastError());
        return false;
    }
    bool ended = WaitForSingleObject(process.hProcess, KEY_LIMIT_MS) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(process.hProcess, 1);
        failure = "boardlog did not end with the tester's 'q'";
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    DeleteFileA(log);
    return ended;
}

// Ctrl-C runs the hook, then the process ends with Ctrl-C's code.
void say_hook_ran() {
    static const char text[] = "hook ran\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, sizeof text - 1, &written, nullptr);
}

bool control_c_runs_the_hook() {
    console_set_signal_hook(say_hook_ran);
    if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) == 0) {
        failure = "GenerateConsoleCtrlEvent failed: " + std::to_string(GetLastError());
        return false;
    }
    Sleep(KEY_LIMIT_MS);
    failure = "still running after Ctrl-C";
    return false;
}

const std::map<std::string, std::function<bool()>> SCENARIOS = {
    {"arrow_is_one_key", arrow_is_one_key},
    {"character_e0_is_one_key", character_e0_is_one_key},
    {"only_keys_count", only_keys_count},
    {"prompt_waits_past_events", prompt_waits_past_events},
    {"key_test_sees_only_keys", key_test_sees_only_keys},
    {"control_c_runs_the_hook", control_c_runs_the_hook},
    {"keys_that_make_no_key_are_passed_over", keys_that_make_no_key_are_passed_over},
    {"keys_without_a_character_are_one_key_each", keys_without_a_character_are_one_key_each},
};

} // namespace

int main(int argc, char **argv) {
    console_start();
    if (argc == 2 && strcmp(argv[1], "keys_up_to_q_from_a_pipe") == 0) {
        return keys_up_to_q("under boardlog");
    }
    bool through_boardlog =
        argc == 3 && strcmp(argv[1], "boardlog_passes_the_keys_the_tester_takes") == 0;
    auto scenario = argc == 2 ? SCENARIOS.find(argv[1]) : SCENARIOS.end();
    if (scenario == SCENARIOS.end() && !through_boardlog) {
        fprintf(stderr, "usage: console_keys_probe SCENARIO, or "
                        "console_keys_probe boardlog_passes_the_keys_the_tester_takes BOARDLOG; "
                        "scenarios:");
        for (const auto &[name, run] : SCENARIOS) {
            fprintf(stderr, " %s", name.c_str());
        }
        fprintf(stderr, "\n");
        return 2;
    }
    console_input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(console_input, &mode) == 0) {
        printf("FAIL %s: standard input is not a console\n", argv[1]);
        return 1;
    }
    bool passed =
        through_boardlog ? boardlog_passes_the_keys_the_tester_takes(argv[2]) : scenario->second();
    if (!passed) {
        printf("FAIL %s: %s\n", argv[1], failure.c_str());
        return 1;
    }
    printf("PASS %s\n", argv[1]);
    return 0;
}
