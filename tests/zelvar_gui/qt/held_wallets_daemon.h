#pragma once
// A daemon for the desktop's tests and screenshots that holds the wallets it is given, by their
// standardized path, with no network unless a test gives one; loading from disk is left to a
// subclass.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zelvar/base/simple_config.h"
#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/application.h"

namespace zelvar::qt::test {

class HeldWalletsDaemon : public DaemonFacade {
  public:
    std::shared_ptr<Network> network() const override { return online; }
    std::shared_ptr<Abstract_Wallet> get_wallet(const std::filesystem::path& path) const override {
        auto it = held.find(standardize_path(path));
        return it == held.end() ? nullptr : it->second;
    }
    std::pair<std::shared_ptr<Abstract_Wallet>, std::string>
    load_wallet(const std::filesystem::path&, const std::optional<std::string>&) override {
        return {nullptr, "not found"};
    }
    std::shared_ptr<Abstract_Wallet>
    add_wallet(const std::shared_ptr<Abstract_Wallet>& wallet) override {
        return held.try_emplace(standardize_path(wallet->storage().path()), wallet).first->second;
    }

    std::map<std::filesystem::path, std::shared_ptr<Abstract_Wallet>> held;
    // None: offline.
    std::shared_ptr<Network> online;
};

} // namespace zelvar::qt::test
