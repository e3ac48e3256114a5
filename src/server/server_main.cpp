// The daemon's main task, above everything it starts.
#include "tidewire/server/server_main.hpp"

#include <unistd.h>

#include <utility>

#include "tidewire/common/fd.hpp"
#include "tidewire/common/system_error.hpp"
#include "tidewire/server/listen/listener.hpp"
#include "tidewire/server/daemon/args.hpp"
#include "tidewire/server/daemon/blocking.hpp"
#include "tidewire/server/daemon/fatal.hpp"
#include "tidewire/server/daemon/log.hpp"
#include "tidewire/server/daemon/system_check.hpp"
#include "tidewire/server/policy/access.hpp"

namespace tidewire {
namespace {

// --check-allow: the rules as understood on standard output, or the report
// of the first fault (status 1, as a start-up failure).
asio::awaitable<Status<ErrorReport>> check_policy_file(const std::string& path) {
    auto loaded = co_await run_blocking([&path] { return load_policy(path); });
    if (loaded.failed()) co_return std::move(loaded).error();
    if (const int error = write_all(STDOUT_FILENO, loaded.value().policy.describe()); error != 0)
        co_return ErrorReport::wrap("Failed to print the policy", SystemError::from_errno(error).display());
    co_return Ok{};
}

}  // namespace

asio::awaitable<Result<std::optional<LoadedPolicy>, ErrorReport>> load_startup_policy(const ServerArgs& args) {
    if (!args.allow) co_return std::optional<LoadedPolicy>();
    auto loaded = co_await run_blocking([&path = *args.allow] { return load_policy(path); });
    if (loaded.failed()) co_return std::move(loaded).error();
    TW_LOG(log::Level::info, "Loaded access policy", log::field::text("path", *args.allow),
           log::field::num("rules", loaded.value().policy.rule_count()));
    co_return std::optional<LoadedPolicy>(std::move(loaded).value());
}

asio::awaitable<Status<ErrorReport>> server_main(int argc, char** argv) {
    const ServerArgs args = parse_args(argc, argv);
    log::install(args.log_level);
    install_report_hooks();
    if (args.check_allow) co_return co_await check_policy_file(*args.check_allow);
    // Before anything is served: without these calls every command would be refused.
    if (auto checked = check_system(); checked.failed()) co_return std::move(checked).error();
    // Loaded before anything listens, so a broken policy never serves.
    auto policy = co_await load_startup_policy(args);
    if (policy.failed()) co_return std::move(policy).error();
    std::optional<AccessPolicy> access;
    if (policy.value()) {
        AccountNames own = co_await run_blocking([] { return own_account_names(); });
        access.emplace(*args.allow, std::move(*policy.value()), std::move(own));
    }
    co_return co_await serve(args, access ? &*access : nullptr);
}

}  // namespace tidewire
