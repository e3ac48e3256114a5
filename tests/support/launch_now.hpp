// Launching a child from plain test code: the launch's own waits run on a private loop.
#pragma once

#include <asio/io_context.hpp>

#include "support/async.hpp"
#include "tidewire/server/child/launch.hpp"

namespace tidewire::test {

// Children of failed launches are collected on `collector`, as on a worker.
inline Result<LaunchedChild, SystemError> launch_now(const LaunchSpec& request, asio::any_io_executor collector) {
    asio::io_context own;
    return run_until_done(own, [&] { return launch(request, collector); });
}

}  // namespace tidewire::test
