// Preloaded into a server under test: a user and group database that never answers for names beginning
// with "tidewire-stuck-", as a directory service that is down; every other name goes to the system's.
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr const char* stuck_prefix = "tidewire-stuck-";
constexpr unsigned stuck_seconds = 120;

bool is_stuck(const char* name) { return std::strncmp(name, stuck_prefix, std::strlen(stuck_prefix)) == 0; }

}  // namespace

extern "C" int getpwnam_r(const char* name, passwd* record, char* buffer, size_t size, passwd** result) {
    using Real = int (*)(const char*, passwd*, char*, size_t, passwd**);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getpwnam_r"));
    if (is_stuck(name)) {
        ::sleep(stuck_seconds);
        *result = nullptr;
        return 0;
    }
    return real(name, record, buffer, size, result);
}

extern "C" int getgrnam_r(const char* name, group* record, char* buffer, size_t size, group** result) {
    using Real = int (*)(const char*, group*, char*, size_t, group**);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getgrnam_r"));
    if (is_stuck(name)) {
        ::sleep(stuck_seconds);
        *result = nullptr;
        return 0;
    }
    return real(name, record, buffer, size, result);
}
