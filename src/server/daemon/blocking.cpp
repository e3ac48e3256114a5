// The process-wide pool for blocking calls.
#include "tidewire/server/daemon/blocking.hpp"

#include <asio/thread_pool.hpp>

namespace tidewire {
namespace {

// Account look-ups of concurrent connections share it with start-up's few
// calls; a slow directory then delays only the connections that wait for it.
constexpr std::size_t blocking_threads = 16;

}  // namespace

asio::any_io_executor blocking_executor() {
    // Never destroyed: its threads may still run when the process ends.
    static asio::thread_pool* const pool = new asio::thread_pool(blocking_threads);
    return pool->get_executor();
}

}  // namespace tidewire
