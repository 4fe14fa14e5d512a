// The POSIX binding's device name rule, apart from the open so that it can be
// checked without opening anything (opening a UART acts on its modem lines).
//
//   link_posix_device_path(name) -> the path link_open opens for the name:
//                                   a name starting with '/' as it stands;
//                                   COM1 .. COM256 (COM in any case, no
//                                   leading zeros) as /dev/ttyS0 .. 255;
//                                   anything else under /dev. The latter
//                                   two are formed in link_device_path, cut
//                                   to the 31 characters it holds.
//   link_posix_device_path_in(name, path)
//                                -> the same path, formed in the caller's
//                                   own buffer of LINK_DEVICE_PATH_SIZE
//                                   (boardlog, which names the node a
//                                   tester opens)
#ifndef LINK_POSIX_NAME_H
#define LINK_POSIX_NAME_H

#include <stdio.h>
#include <strings.h>

#include "link.h"

// The number n of a name "COMn", or 0 for any other name.
inline int link_com_port_number(const char *name) {
    if (strncasecmp(name, "COM", 3) != 0) {
        return 0;
    }
    const char *digits = name + 3;
    if (digits[0] < '1' || digits[0] > '9') {
        return 0;
    }
    int number = 0;
    for (int i = 0; digits[i] != '\0'; i++) {
        if (i == 3 || digits[i] < '0' || digits[i] > '9') {
            return 0;
        }
        number = number * 10 + (digits[i] - '0');
    }
    return number <= 256 ? number : 0;
}

inline const char *link_posix_device_path_in(const char *name,
                                             char (&path)[LINK_DEVICE_PATH_SIZE]) {
    if (name[0] == '/') {
        return name;
    }
    int com_number = link_com_port_number(name);
    if (com_number > 0) {
        snprintf(path, sizeof path, "/dev/ttyS%d", com_number - 1);
    } else {
        snprintf(path, sizeof path, "/dev/%s", name);
    }
    return path;
}

inline const char *link_posix_device_path(const char *name) {
    return link_posix_device_path_in(name, link_device_path);
}

#endif
