// Linux port watch: inotify on the folder of the name and of every link on
// the way to the node (the contract is in port_watch.h).
//
// A folder that is not there yet (udev makes /dev/serial/by-path with the
// first board and removes it with the last) is watched through its nearest
// ancestor that is. Every event makes the watch follow the name again and
// move its watches to the folders the way now passes through, so that a
// link that comes, goes or points elsewhere is seen, however deep.
#include "port_watch.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace boardlog {

namespace {

// The kernel's own limit on links followed in one lookup.
const int MOST_LINKS = 40;
// What can change the way to the node, or the node itself: udev sets the
// node's group and mode after making it (an attribute change).
const uint32_t WATCHED_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
const char OWN_SERIAL_PORTS[] = "/dev/ttyS";

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string absolute(const std::string &path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) {
        return path;
    }
    return std::string(here) + "/" + path;
}

// The folder itself, or its nearest ancestor that is there.
std::string existing_folder(std::string folder) {
    struct stat info = {};
    while (folder != "/" && (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
        folder = folder_of(folder);
    }
    return folder;
}

// The way from the name to the node: the name, each link's target in turn,
// and whether the last one is there.
struct Way {
    std::vector<std::string> paths;
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
};

Way follow(const std::string &name) {
    Way way;
    std::string path = absolute(name);
    for (int hop = 0; hop <= MOST_LINKS; hop++) {
        way.paths.push_back(path);
        struct stat info = {};
        if (lstat(path.c_str(), &info) != 0) {
            return way;
        }
        if (!S_ISLNK(info.st_mode)) {
            way.present = true;
            way.device = info.st_dev;
            way.inode = info.st_ino;
            return way;
        }
        char target[PATH_MAX];
        ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length < 0) {
            return way;
        }
        target[length] = '\0';
        path = target[0] == '/' ? std::string(target) : folder_of(path) + "/" + target;
    }
    return way; // a loop of links leads nowhere
}

bool is_own_serial_port(const std::string &path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr &&
           std::strncmp(real, OWN_SERIAL_PORTS, sizeof OWN_SERIAL_PORTS - 1) == 0;
}

} // namespace

struct PortWatch::State {
    std::string name;
    int fd = -1;
    std::map<int, std::string> folders; // watch descriptor -> folder
    Way way;

    // Watches exactly the folders the way passes through now.
    void rewatch() {
        std::set<std::string> wanted;
        for (const std::string &path : way.paths) {
            wanted.insert(existing_folder(folder_of(path)));
        }
        for (auto it = folders.begin(); it != folders.end();) {
            if (wanted.erase(it->second) == 0) {
                inotify_rm_watch(fd, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
        for (const std::string &folder : wanted) {
            int watch = inotify_add_watch(fd, folder.c_str(), WATCHED_EVENTS);
            if (watch >= 0) {
                folders[watch] = folder;
            }
        }
    }

    // Whether the event took away a step of the way as it was.
    bool cuts_way(const inotify_event &event) const {
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) {
            return true;
        }
        if (!(event.mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) || event.len == 0) {
            return false;
        }
        auto folder = folders.find(event.wd);
        if (folder == folders.end()) {
            return false;
        }
        const std::string gone = (folder->second == "/" ? "" : folder->second) + "/" + event.name;
        for (const std::string &path : way.paths) {
            // The step itself, or a folder on the way to it; a name moved
            // onto a step replaces what was there.
            if (path == gone || path.compare(0, gone.size() + 1, gone + "/") == 0) {
                return true;
            }
        }
        return false;
    }
};

PortWatch::PortWatch() : state_(std::make_unique<State>()) {}

PortWatch::~PortWatch() {
    if (state_->fd >= 0) {
        close(state_->fd);
    }
}

bool PortWatch::start(const std::string &name, std::string &why) {
    state_->name = name;
    state_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state_->fd < 0) {
        why = std::string("cannot watch for devices: ") + std::strerror(errno);
        return false;
    }
    state_->way = follow(name);
    state_->rewatch();
    if (state_->folders.empty()) {
        why = "cannot watch the folders of " + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

PortWatch::Wait PortWatch::wait() const {
    Wait wait;
    wait.fd = state_->fd;
    return wait;
}

PortWatch::Changes PortWatch::take_changes() {
    Changes changes;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t got = read(state_->fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto &event = *reinterpret_cast<const inotify_event *>(buffer + at);
            changes.left = changes.left || state_->cuts_way(event);
            if (event.mask & IN_IGNORED) {
                state_->folders.erase(event.wd);
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    const Way before = state_->way;
    state_->way = follow(state_->name);
    state_->rewatch();
    changes.present = state_->way.present;
    changes.left = changes.left || !changes.present ||
                   (before.present &&
                    (before.device != state_->way.device || before.inode != state_->way.inode));
    return changes;
}

bool PortWatch::usable() const {
    if (!follow(state_->name).present || is_own_serial_port(state_->name)) {
        return false;
    }
    int fd = open(state_->name.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

} // namespace boardlog
