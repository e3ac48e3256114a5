// The least a daemon can do for one exchange, as a baseline: blocking calls,
// a thread per connection, no logging, no relay of input.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "blocking_client.hpp"

namespace tidewire::bench {

class MinimalDaemon {
public:
    // Listens on the Unix socket at `path`; nothing listens when it failed.
    static std::unique_ptr<MinimalDaemon> start(const std::string& path);
    ~MinimalDaemon();

    MinimalDaemon(const MinimalDaemon&) = delete;
    MinimalDaemon& operator=(const MinimalDaemon&) = delete;

private:
    explicit MinimalDaemon(Fd listener);
    void accept_loop();

    Fd listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> running_{0};
    std::thread acceptor_;
};

}  // namespace tidewire::bench
