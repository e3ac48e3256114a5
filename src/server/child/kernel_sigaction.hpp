// The kernel's own sigaction record, for children that set signal actions with the system call itself.
#pragma once

#if defined(__linux__)
namespace tidewire {

// What rt_sigaction takes: glibc's wrapper refuses its two own signals, and
// in a child that shares the server's memory no wrapper may run at all.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

}  // namespace tidewire
#endif
