// deny_syscall NUMBER ERRNO [NUMBER ERRNO]... -- PROGRAM [ARG]...: runs PROGRAM with those system calls refused.
//
// A seccomp filter makes each listed call fail with its errno, for PROGRAM
// and everything it starts, as an older kernel (ENOSYS) or a container's
// profile (EPERM) would. No libseccomp: the filter is a few BPF statements.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Calls of another architecture (a 32-bit program on a 64-bit kernel) have
// other numbers: they are let through. Elsewhere the numbers are compared
// alone, which serves the native programs the tests run.
#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_I386;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t native_arch = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t native_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_S390X;
#else
#define TIDEWIRE_NO_ARCH_CHECK 1
#endif

struct Refusal {
    std::uint32_t number;
    std::uint32_t error;
};

[[noreturn]] void usage() {
    std::fputs("usage: deny_syscall NUMBER ERRNO [NUMBER ERRNO]... -- PROGRAM [ARG]...\n", stderr);
    std::exit(2);
}

std::uint32_t parse_number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value > 0xffffffffUL) usage();
    return static_cast<std::uint32_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Refusal> refusals;
    int at = 1;
    for (; at + 1 < argc && std::string_view(argv[at]) != "--"; at += 2)
        refusals.push_back({parse_number(argv[at]), parse_number(argv[at + 1])});
    if (refusals.empty() || refusals.size() > 63 || at + 1 >= argc || std::string_view(argv[at]) != "--") usage();

    std::vector<sock_filter> program;
#if !defined(TIDEWIRE_NO_ARCH_CHECK)
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // Another architecture jumps past the number and every refusal to the final allow.
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 0, static_cast<std::uint8_t>(1 + 2 * refusals.size())));
#endif
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const Refusal& refusal : refusals) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refusal.number, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (refusal.error & SECCOMP_RET_DATA)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};

    // Without it only a privileged process may install a filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::fprintf(stderr, "deny_syscall: seccomp filter: %s\n", std::strerror(errno));
        return 126;
    }
    ::execvp(argv[at + 1], argv + at + 1);
    std::fprintf(stderr, "deny_syscall: %s: %s\n", argv[at + 1], std::strerror(errno));
    return 127;
}
