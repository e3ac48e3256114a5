// The access policy in force: reloading it, and the decision for one command.
#include "tidewire/server/policy/access.hpp"

#include <chrono>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tidewire/server/daemon/blocking.hpp"
#include "tidewire/server/daemon/log.hpp"

namespace tidewire {
namespace {

constexpr auto look_interval = std::chrono::seconds(1);

}  // namespace

bool PeerTrust::allows(const std::optional<std::string>& requested) const {
    if (!requested) return policy->allows(identity, *own_account);
    return policy->allows(identity, split_account(*requested));
}

std::string not_allowed_text(const std::optional<std::string>& requested, const AccountNames& own) {
    return "Not allowed to run as " + (requested ? *requested : own.username + ":" + own.groupname) + "\n";
}

AccessPolicy::AccessPolicy(std::string path, LoadedPolicy loaded, AccountNames own_account)
    : path_(std::move(path)),
      current_(std::make_shared<const Policy>(std::move(loaded.policy))),
      seen_(loaded.identity),
      own_account_(std::move(own_account)) {}

asio::awaitable<void> AccessPolicy::watch() {
    struct Look {
        std::optional<PolicyFileIdentity> identity;
        std::optional<Result<LoadedPolicy, ErrorReport>> loaded;  // only when the file changed
    };
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        tick.expires_after(look_interval);
        (void)co_await tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // Only this loop writes seen_, and it waits meanwhile.
        Look look = co_await run_blocking([this] {
            Look result{identify_policy_file(path_), std::nullopt};
            if (result.identity != seen_) result.loaded = load_policy(path_);
            return result;
        });
        if (!look.loaded) continue;
        if (look.loaded->failed()) {
            seen_ = look.identity;
            TW_LOG(log::Level::error, "Failed to reload access policy",
                   log::field::debug("e", look.loaded->error().render()));
            continue;
        }
        LoadedPolicy loaded = std::move(*look.loaded).value();
        seen_ = loaded.identity;
        const std::size_t rules = loaded.policy.rule_count();
        current_ = std::make_shared<const Policy>(std::move(loaded.policy));
        TW_LOG(log::Level::info, "Reloaded access policy", log::field::text("path", path_),
               log::field::num("rules", rules));
    }
}

}  // namespace tidewire
