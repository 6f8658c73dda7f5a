#pragma once
// A wallet window over an offline wallet with coins of 0.6 and 0.4 BCH from the "abandon" seed,
// a fake network that takes broadcasts, and scripted boxes: the send flow's tests drive Send and
// watch what is asked, signed and broadcast.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QTabWidget>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fake_network_view.h"
#include "tests/zelvar_gui/qt/gui_test_support.h"
#include "tests/zelvar_gui/qt/send_fixture.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/wallet/wallet_kinds.h"
#include "zelvar_gui/qt/main_window.h"

namespace zelvar::qt::test {

inline const QString kPayee = "qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";

class SendFlowFixture : public ::testing::Test {
  protected:
    // Online unless told otherwise; a password wallet when asked.
    void open_window(bool online = true, const std::optional<std::string>& password = {}) {
        config = SimpleConfig::create({{"zelvar_path", (dir.path() / "data").string()}});
        MavrinWindow::Services services;
        if (online)
            services.network = network;
        harness = std::make_unique<SendWindowHarness>(config, services);
        if (password) {
            RestoreWalletOptions o;
            o.password = password;
            wallet = restore_wallet_from_text(kSendSeed, dir.path() / "w", o).wallet;
            const std::vector<Address> recv = wallet->get_receiving_addresses();
            fund_coin(*wallet, recv.at(0), 60'000'000, 0);
            fund_coin(*wallet, recv.at(1), 40'000'000, 1);
        } else {
            wallet = funded_wallet(dir.path() / "w", {60'000'000, 40'000'000});
        }
        w = harness->open(wallet);
        ASSERT_NE(w, nullptr);
        w->tabs->setCurrentWidget(w->send_tab);
    }
    void TearDown() override { harness.reset(); }

    ScriptedPrompts& prompts() { return scripted.prompts; }
    // The texts of the boxes shown so far.
    std::vector<std::string> box_texts() const {
        std::vector<std::string> texts;
        for (const MsgBoxSpec& b : scripted.prompts.boxes)
            texts.push_back(b.text.toStdString());
        return texts;
    }
    bool wait_boxes(size_t n) {
        return wait_until([&] { return scripted.prompts.boxes.size() >= n; });
    }

    zelvar::test::TempDir dir;
    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<FakeNetworkView> network = std::make_shared<FakeNetworkView>();
    ScriptedScope scripted;
    std::unique_ptr<SendWindowHarness> harness;
    std::shared_ptr<Abstract_Wallet> wallet;
    MavrinWindow* w = nullptr;
};

} // namespace zelvar::qt::test
