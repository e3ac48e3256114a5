// Locating "sh" on PATH once for the process, and noticing when a directory before it changes or is swapped.
#include "tidewire/server/child/shell_path.hpp"

#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tidewire/common/fd.hpp"

namespace tidewire {
namespace {

// How a searched directory is checked before each launch.
enum class Check : std::uint8_t {
    events,  // watched: its events say it all
    target,  // watched, but its path goes through a link, which may be swapped
             // without an event in the directory it led to: also stated, and
             // what the path resolves to compared
    state,   // not watched: stated, and compared whole
};

// What a directory looked like when it was searched: any entry added,
// removed or renamed in it changes its modification time.
struct DirectoryState {
    std::string path;
    Check check = Check::state;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};

    [[nodiscard]] static DirectoryState of(std::string path) {
        DirectoryState state{std::move(path)};
        struct stat info {};
        if (::stat(state.path.empty() ? "." : state.path.c_str(), &info) == 0) {
            state.exists = true;
            state.device = info.st_dev;
            state.inode = info.st_ino;
            state.modified = info.st_mtim;
        }
        return state;
    }

    [[nodiscard]] bool unchanged() const {
        if (check == Check::events) return true;
        const DirectoryState now = of(path);
        const bool same_directory = now.exists == exists && now.device == device && now.inode == inode;
        if (check == Check::target) return same_directory;
        return same_directory && now.modified.tv_sec == modified.tv_sec && now.modified.tv_nsec == modified.tv_nsec;
    }
};

// Whether `directory`, as written, goes through a link in any component:
// a release switched by swapping a link (`current -> release2`) changes what
// it names without a change in the directory it named before. One that
// cannot be resolved counts as one.
bool through_link(const std::string& directory) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(directory.c_str(), nullptr), &std::free);
    if (!resolved) return true;
    std::string written = std::filesystem::path(directory).lexically_normal().string();
    while (written.size() > 1 && written.ends_with('/')) written.pop_back();
    return written != resolved.get();
}

// Directory watches: one non-blocking read per launch says whether anything
// changed, where stating every directory before "sh" costs a path walk each.
class Watches {
public:
    // Drops the watches and starts a set with none; made at the first
    // search, not at start-up, where descriptors 0 to 2 may still be free.
    void restart() {
#if defined(__linux__)
        fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
#endif
    }

    // Whether `directory` is now watched; one that cannot be (missing, no
    // room for more watches) is stated at every check instead, and so is a
    // relative one, which moves with the working directory.
    [[nodiscard]] bool watch([[maybe_unused]] const std::string& directory) {
#if defined(__linux__)
        if (!directory.starts_with('/')) return false;
        constexpr std::uint32_t changes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        return fd_ && ::inotify_add_watch(fd_.get(), directory.c_str(), changes) >= 0;
#else
        return false;
#endif
    }

    // Whether an event came since the last call (an overflow or an error
    // counts as one); reads them all.
    [[nodiscard]] bool changed() {
        if (!fd_) return false;
        bool any = false;
        alignas(8) std::array<char, 4096> events;
        for (;;) {
            const ssize_t n = ::read(fd_.get(), events.data(), events.size());
            if (n > 0) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return any || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

private:
    UniqueFd fd_;
};

struct Search {
    bool done = false;
    std::string path_text;                    // PATH when it was searched
    std::vector<DirectoryState> directories;  // searched, up to the one that held "sh"
    std::string found;                        // empty: none held it
    Watches watches;
};

std::mutex search_mutex;
Search last_search;

std::string search_path_text() {
    if (const char* path = std::getenv("PATH")) return path;
    // execvp's own default when PATH is unset.
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    std::string text(size, '\0');
    if (size == 0 || ::confstr(_CS_PATH, text.data(), size) == 0) return "/bin:/usr/bin";
    text.resize(size - 1);
    return text;
}

bool is_executable_file(const std::string& candidate) {
    struct stat info {};
    return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

// Each directory is stated, then watched, before it is read, so a change
// during the search shows at the next check.
void search(std::string path_text, Search& result) {
    result.done = true;
    result.path_text = std::move(path_text);
    result.directories.clear();
    result.found.clear();
    result.watches.restart();
    for (std::string_view rest = result.path_text;;) {
        const auto colon = rest.find(':');
        std::string directory(rest.substr(0, colon));
        DirectoryState state = DirectoryState::of(directory);
        if (result.watches.watch(directory)) state.check = through_link(directory) ? Check::target : Check::events;
        result.directories.push_back(std::move(state));
        // An empty entry is the working directory.
        std::string candidate = directory.empty() ? "sh" : directory + "/sh";
        if (is_executable_file(candidate)) {
            result.found = std::move(candidate);
            break;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
}

bool still_valid(Search& remembered, const std::string& path_text) {
    if (!remembered.done || remembered.path_text != path_text) return false;
    if (remembered.watches.changed()) return false;
    for (const DirectoryState& directory : remembered.directories) {
        if (!directory.unchanged()) return false;
    }
    return true;
}

}  // namespace

std::string locate_shell() {
    std::string path_text = search_path_text();
    const std::lock_guard lock(search_mutex);
    if (!still_valid(last_search, path_text)) search(std::move(path_text), last_search);
    return last_search.found;
}

void forget_shell() {
    const std::lock_guard lock(search_mutex);
    last_search.done = false;
}

}  // namespace tidewire
