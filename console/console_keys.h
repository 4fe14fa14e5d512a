// The keys the testers take, and what a key without a character makes: one
// table for the testers' console bindings and for boardlog, which hands the
// operator's keys on to a tester as bytes, so that every key does under
// boardlog exactly what it does to the tester alone.
//
//   TESTER_EXTENDED_KEY     -> the code of a key that has no character (an
//                              arrow, a function or an editing key): one key,
//                              not Esc; on Windows the code a console's
//                              runtime gives first for such a key
//   tester_key_kind(key, has_character)                        (Windows)
//                           -> what a console key event makes for a tester:
//                              TESTER_KEY_CHARACTER (its character),
//                              TESTER_KEY_EXTENDED (TESTER_EXTENDED_KEY) or
//                              TESTER_KEY_NONE (no key at all)
#ifndef CONSOLE_KEYS_H
#define CONSOLE_KEYS_H

enum { TESTER_EXTENDED_KEY = 0xE0 };

#ifdef _WIN32
#include <windows.h>

enum TesterKeyKind { TESTER_KEY_NONE, TESTER_KEY_CHARACTER, TESTER_KEY_EXTENDED };

// The keys without a character that are keys: the arrows, the editing block
// and F1 to F12, also on the keypad with NumLock off, in any modifier
// state. Every other key without one (Shift, Ctrl, Alt, the Windows and
// Menu keys, the lock keys, Clear (keypad 5), Pause, F13 to F24, the media,
// volume and browser keys) only changes other keys or belongs to another
// program; the runtime's own _getch passes over those too.
inline bool tester_key_is_extended(WORD virtual_key) {
    switch (virtual_key) {
    case VK_PRIOR:
    case VK_NEXT:
    case VK_END:
    case VK_HOME:
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
    case VK_INSERT:
    case VK_DELETE:
        return true;
    default:
        return virtual_key >= VK_F1 && virtual_key <= VK_F12;
    }
}

// A key release is no key. With Alt held, the keypad's keys type a
// character by its number, which the console delivers when Alt is let go:
// on the way they are no keys.
inline TesterKeyKind tester_key_kind(const KEY_EVENT_RECORD &key, bool has_character) {
    if (!key.bKeyDown) {
        return TESTER_KEY_NONE;
    }
    if (has_character) {
        return TESTER_KEY_CHARACTER;
    }
    const bool alt_on_keypad =
        (key.dwControlKeyState & ENHANCED_KEY) == 0 &&
        (key.dwControlKeyState & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0 &&
        key.wVirtualKeyCode >= VK_PRIOR && key.wVirtualKeyCode <= VK_DELETE;
    if (alt_on_keypad || !tester_key_is_extended(key.wVirtualKeyCode)) {
        return TESTER_KEY_NONE;
    }
    return TESTER_KEY_EXTENDED;
}
#endif

#endif
