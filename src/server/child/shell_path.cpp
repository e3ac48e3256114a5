// Locating "sh" on PATH once for the process, and noticing when a directory before it changes.
#include "tidewire/server/child/shell_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

namespace tidewire {
namespace {

// What a directory looked like when it was searched: any entry added,
// removed or renamed in it changes its modification time.
struct DirectoryState {
    std::string path;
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
        const DirectoryState now = of(path);
        return now.exists == exists && now.device == device && now.inode == inode &&
               now.modified.tv_sec == modified.tv_sec && now.modified.tv_nsec == modified.tv_nsec;
    }
};

struct Search {
    bool done = false;
    std::string path_text;                    // PATH when it was searched
    std::vector<DirectoryState> directories;  // searched, up to the one that held "sh"
    std::string found;                        // empty: none held it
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

// The directories are stated before they are read, so a change during the
// search shows at the next check.
Search search(std::string path_text) {
    Search result{true, std::move(path_text), {}, {}};
    for (std::string_view rest = result.path_text;;) {
        const auto colon = rest.find(':');
        std::string directory(rest.substr(0, colon));
        result.directories.push_back(DirectoryState::of(directory));
        // An empty entry is the working directory.
        std::string candidate = directory.empty() ? "sh" : directory + "/sh";
        if (is_executable_file(candidate)) {
            result.found = std::move(candidate);
            break;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return result;
}

bool still_valid(const Search& remembered, const std::string& path_text) {
    if (!remembered.done || remembered.path_text != path_text) return false;
    for (const DirectoryState& directory : remembered.directories) {
        if (!directory.unchanged()) return false;
    }
    return true;
}

}  // namespace

std::string locate_shell() {
    std::string path_text = search_path_text();
    const std::lock_guard lock(search_mutex);
    if (!still_valid(last_search, path_text)) last_search = search(std::move(path_text));
    return last_search.found;
}

void forget_shell() {
    const std::lock_guard lock(search_mutex);
    last_search = Search{};
}

}  // namespace tidewire
