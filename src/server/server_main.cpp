// The daemon's main task, above everything it starts.
#include "tidewire/server/server_main.hpp"

#include "tidewire/server/listen/listener.hpp"
#include "tidewire/server/daemon/args.hpp"
#include "tidewire/server/daemon/fatal.hpp"
#include "tidewire/server/daemon/log.hpp"
#include "tidewire/server/daemon/system_check.hpp"

namespace tidewire {

asio::awaitable<Status<ErrorReport>> server_main(int argc, char** argv) {
    const ServerArgs args = parse_args(argc, argv);
    log::install(args.log_level);
    install_report_hooks();
    // Before anything is served: without these calls every command would be refused.
    if (auto checked = check_system(); checked.failed()) co_return std::move(checked).error();
    co_return co_await serve(args);
}

}  // namespace tidewire
