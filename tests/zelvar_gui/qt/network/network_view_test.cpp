// The network settings over a real network on two fixture servers.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTreeWidget>

#include "tests/fixtures/fake_chain.h"
#include "tests/fixtures/index_server.h"
#include "tests/fixtures/network_fixture.h"
#include "tests/fixtures/test_chain_params.h"
#include "tests/fixtures/test_support.h"
#include "zelvar/network/network.h"
#include "zelvar_gui/qt/network/network_dialog.h"

namespace zelvar::qt {
namespace {

using namespace std::chrono_literals;

// Runs the network settings dialog against a live Network whose only listed servers are two local
// fixture servers sharing one fake chain. The network is pumped by hand until both connections
// have caught up, then the dialog's labels and node rows are compared with the chain. The server
// row's menu action then changes the main server, and the dialog must follow after another update.
TEST(NetworkViewImpl, TheDialogShowsTwoFixtureServersAndSwitchesBetweenThem) {
    zelvar::test::TempDir dir;
    zelvar::test::FakeChain chain;
    std::vector<std::unique_ptr<zelvar::test::IndexServer>> servers;
    Hostmap hostmap;
    for (const char* host : {"127.0.0.2", "127.0.0.3"}) {
        zelvar::test::IndexServerOptions o;
        o.host = host;
        servers.push_back(std::make_unique<zelvar::test::IndexServer>(chain, o));
        // The port is read back from the running server, so the host map can only be filled in
        // after construction.
        const std::string port = std::to_string(servers.back()->port());
        hostmap[host] = {{"t", port}, {"s", port}};
    }
    install_chain_params(zelvar::test::make_test_params(chain, hostmap));
    auto config = SimpleConfig::create({{"zelvar_path", (dir / "data").string()}}, {},
                                       [] { return std::optional<std::filesystem::path>(); });
    // Pinning the first server with auto_connect off makes the starting main server predictable,
    // which the first server_label check relies on.
    config->set_key("server", servers[0]->key(), false);
    config->set_key("auto_connect", false, false);
    auto network = Network::create(
        config, zelvar::test::fixture_network_options([] { return 2e9; }, dir.path()));

    // Drives both the network and the Qt event queue from this thread until done() holds or 20
    // seconds pass. The final done() call decides the result, so a condition met by the last pass
    // still counts; conditions must be safe to evaluate repeatedly.
    const auto pump = [&](auto&& done) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end && !done()) {
            network->run_pass();
            QCoreApplication::processEvents();
        }
        return done();
    };
    // Both servers' tips known too: the node rows show them.
    ASSERT_TRUE(pump([&] {
        const auto interfaces = network->get_interface_objects();
        // The size check matters because all_of is true for an empty list.
        return interfaces.size() == 2 && network->verified_checkpoint() &&
               network->get_local_height() == chain.height() &&
               std::all_of(interfaces.begin(), interfaces.end(),
                           [&](const auto& i) { return i->tip == chain.height(); });
    }));
    {
        // The enclosing block destroys the dialog and its view before the network is reset below.
        NetworkDialogSeams seams;
        seams.layout.run_detector = false;
        NetworkDialog dialog(std::make_shared<NetworkViewImpl>(network, config), config, seams);
        NetworkChoiceLayout& layout = dialog.layout();
        layout.update();
        const auto& w = layout.widgets();
        // The fixture servers are named with their TCP keys.
        EXPECT_EQ(w.status_label->text(), "Connected to 2 nodes.  (non-SSL)");
        EXPECT_EQ(w.height_label->text(), QString("%1 blocks").arg(chain.height()));
        EXPECT_EQ(w.server_label->text(), "127.0.0.2");
        // Fatal on mismatch, because the next check dereferences row 0.
        ASSERT_EQ(w.nodes->topLevelItemCount(), 2);
        EXPECT_EQ(w.nodes->topLevelItem(0)->text(2), QString::number(chain.height()));

        QTreeWidgetItem* other = nullptr;
        // Finds the row by the host stored in its item data, so the test does not depend on row
        // order.
        for (int i = 0; i < w.servers->topLevelItemCount(); ++i)
            if (w.servers->topLevelItem(i)->data(1, Qt::UserRole).toString() == "127.0.0.3")
                other = w.servers->topLevelItem(i);
        ASSERT_TRUE(other);
        auto menu = layout.server_menu(other);
        ASSERT_EQ(menu->actions().front()->text(), "Use as server");
        menu->actions().front()->trigger();
        EXPECT_TRUE(pump([&] {
            return network->main_server() == "127.0.0.3:" + hostmap["127.0.0.3"]["t"] + ":t";
        }));
        layout.update();
        EXPECT_EQ(w.server_label->text(), "127.0.0.3");
    }
    network.reset();
    // Undoes install_chain_params for later tests in the same process, once the network here has
    // been released.
    set_mainnet();
}

} // namespace
} // namespace zelvar::qt
