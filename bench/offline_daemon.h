#pragma once
// A started daemon without a network in its own data folder, for the RPC benchmarks.

#include <filesystem>
#include <memory>

#include "zelvar/base/simple_config.h"
#include "zelvar/commands/daemon.h"

namespace zelvar::bench {

struct OfflineDaemon {
    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<Daemon> daemon;
};

inline OfflineDaemon start_offline_daemon(const std::filesystem::path& dir) {
    OfflineDaemon d;
    d.config = SimpleConfig::create(json{{"zelvar_path", dir.string()}, {"offline", true}});
    auto found = get_fd_or_server(*d.config);
    d.daemon = Daemon::create(d.config, std::move(found.lock), false, nullptr);
    d.daemon->start();
    return d;
}

} // namespace zelvar::bench
