// What both Windows bindings of boardlog (relay_win32.cpp, log_file_win32.cpp)
// say of a failed call and read of a path.
#ifndef BOARDLOG_WINDOWS_COMMON_H
#define BOARDLOG_WINDOWS_COMMON_H

#include <windows.h>

#include <string>

namespace boardlog {

// The system's text for an error code, without its line end and full stop.
std::string system_message(DWORD error);
bool is_folder(const std::string &path);
// The folder part of a path, "." for none; a drive's root keeps its slash.
std::string folder_of(const std::string &path);

} // namespace boardlog

#endif
