/*
 * Gathers the rows of every listed area into one table and supplies the configuration that screens
 * can share. Rows are appended in the order of the list, which therefore sets the order of the
 * grabs and of index.txt. Gathering only copies the rows; a widget is built when its row's build
 * function is called.
 */
#include "tests/zelvar_gui/qt/shots/screens.h"

#include "tests/fixtures/test_support.h"
#include "zelvar/base/simple_config.h"

namespace zelvar::qt::shots {

std::shared_ptr<SimpleConfig> shot_config() {
    // Static, so the folder is made on the first call and stays until the program ends, while
    // dialogs still use it.
    static zelvar::test::TempDir dir;
    return zelvar::test::temp_config(dir);
}

std::vector<Screen> all_screens() {
    std::vector<Screen> all;
    // One area a line, so that areas added side by side merge cleanly.
    // clang-format off
    const std::vector<std::vector<Screen> (*)()> parts = {
        toolkit_screens,
        network_screens,
        application_screens,
        list_qr_password_screens,
        wizard_screens,
        feature_dialog_screens,
        main_window_screens,
        tx_dialog_screens,
        wallet_lists_screens,
        address_contacts_screens,
        console_screens,
        send_tab_screens,
        send_flow_screens,
        wallet_dialog_screens,
        cosigner_pool_screens,
        tx_loading_screens,
        prefs_contacts_screens,
        hw_wallet_screens,
    };
    // clang-format on
    for (auto part : parts) {
        std::vector<Screen> rows = part();
        all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
}

} // namespace zelvar::qt::shots
