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

// The traffic loop asks for a key between passes: events that make no key
// are no key, a press is.
bool key_test_sees_only_keys() {
    if (!put({other_event(FOCUS_EVENT), key_event('Q', 0x10, L'q', false),
              key_event(VK_SHIFT, 0x2A, 0, true, SHIFT_PRESSED)})) {
        return false;
    }
    if (console_key_waiting()) {
        failure = "a key was reported with only a focus event, a release and Shift queued";
        return false;
    }
    if (queued_events() != 0) {
        failure = "the key test left " + std::to_string(queued_events()) + " such events queued";
        return false;
    }
    if (!put(up_arrow()) || !console_key_waiting()) {
        failure = "an arrow was not reported as a key";
        return false;
    }
    return expect_key(0xE0, "the arrow");
}

// Ctrl-C runs the hook, then the process ends as the system ends it.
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
};

} // namespace

int main(int argc, char **argv) {
    console_start();
    auto scenario = argc == 2 ? SCENARIOS.find(argv[1]) : SCENARIOS.end();
    if (scenario == SCENARIOS.end()) {
        fprintf(stderr, "usage: console_keys_probe SCENARIO; scenarios:");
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
    if (!scenario->second()) {
        printf("FAIL %s: %s\n", argv[1], failure.c_str());
        return 1;
    }
    printf("PASS %s\n", argv[1]);
    return 0;
}
