// Screens of the feature dialogs: the camera scanner on the fake camera, the BIP38 import with a
// key decrypted, the gap scan under way, a plug-in's install preview and the device rules.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <QCheckBox>
#include <QLineEdit>
#include <QPainter>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/tx_builder.h"
#include "tests/fixtures/zip_builder.h"
#include "tests/zelvar_gui/qt/fixtures/fake_camera.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar_gui/qt/dialogs/bip38_importer.h"
#include "zelvar_gui/qt/dialogs/external_plugins_dialog.h"
#include "zelvar_gui/qt/dialogs/hw_rules_dialog.h"
#include "zelvar_gui/qt/dialogs/scan_beyond_gap.h"
#include "zelvar_gui/qt/qrreader/camera_dialog.h"
#include "zelvar_gui/qt/qrreader/video_surface.h"

namespace zelvar::qt::shots {

namespace {

namespace fs = std::filesystem;

// Made at the first call and kept until the program ends, so the plug-in preview and the device
// rules write into one folder under different file names, and files a dialog still points at stay
// in place after its function has returned.
zelvar::test::TempDir& shot_dir() {
    static zelvar::test::TempDir dir;
    return dir;
}

// A reader that sees nothing, where zbar is missing: the picture still shows.
class BlindReader : public AbstractQrCodeReader {
  public:
    std::vector<QrCodeResult> read_qr_code(const uint8_t*, size_t, int, int, int, int) override {
        return {};
    }
};

// A desk-like scene with the code in the middle, as a camera would see it.
QImage camera_scene() {
    QImage frame = test::centred_qr_frame({1280, 720}, "bitcoincash:qzelvarexamplepayment", 8);
    QPainter p(&frame);
    // The shade is translucent (alpha 120 of 255), so the code keeps its contrast under it: at the
    // top left a black pixel becomes about (42, 52, 66) and a white one about (177, 187, 201). An
    // opaque fill would cover the code.
    QLinearGradient shade(0, 0, 1280, 720);
    shade.setColorAt(0, QColor(90, 110, 140, 120));
    shade.setColorAt(1, QColor(160, 120, 80, 120));
    p.fillRect(frame.rect(), shade);
    return frame;
}

QWidget* scanner() {
    // Each theme's screen starts from no sightings, as a fresh program would.
    QrReaderValidatorCounting::result_counts().clear();
    auto script = std::make_shared<test::FakeCameraScript>();
    QrReaderCameraOptions o;
    o.backend = test::FakeCameraBackend::factory(script);
    o.reader = []() -> std::unique_ptr<AbstractQrCodeReader> {
        if (auto real = get_qr_reader())
            return real;
        return std::make_unique<BlindReader>();
    };
    auto* d = new QrReaderCameraDialog(nullptr, shot_config(), o);
    // The scan is started before the widget is handed over, because show_frames pushes its
    // pictures into the surface of a dialog that is already scanning.
    d->start_scan();
    return d;
}

// The cast is unchecked: this may only be paired with scanner(), whose widget is a
// QrReaderCameraDialog. The scene is drawn once and presented again, so a real reader meets the
// same code at each sighting.
void show_frames(QWidget* w) {
    auto* d = static_cast<QrReaderCameraDialog*>(w);
    const QImage scene = camera_scene();
    // Three sightings: the outline is on its way from red to green.
    for (int i = 0; i < 3; ++i) {
        test::present_frame(d->surface(), scene);
        // qWait runs the event loop, so work queued by one frame can be handled before the next is
        // presented; a plain sleep would block it. The three rounds take about 90 ms.
        QTest::qWait(30);
    }
}

QWidget* bip38() {
    Bip38ImporterOptions o;
    // No pause is asked for between the typing and the decryption, so the result need not be
    // waited for when the screen is taken.
    o.debounce_ms = 0;
    // Answers at once with one fixed key and address, whatever key and password it is given, which
    // spares the screen BIP38's deliberately slow key derivation.
    o.decrypter = [](const std::string&, const std::string&) {
        Bip38Decrypted r;
        r.wif = "5KN7MzqK5wt2TP1fQCYyHBtDrXdJuXbUzm4A9rKAteGu3Qi5CVR";
        r.address = Address::from_string("1Jq6MksXQVWzrznvZzxkV6oY57oWXD9TXB");
        return std::optional<Bip38Decrypted>(r);
    };
    auto* d = new Bip38Importer({"6PRVWUbkzzsbcVac2qwfssoUJAN1Xhrg6bNk8J7Nzm5H7kxEbn2Nh2ZoGg",
                                 "6PYNKZ1EAgYgmQfmNVamxyXVWHzK5s6DGhwP4J5o44cvXdoY7sRzhtpUeo"},
                                nullptr, o);
    d->setWindowModality(Qt::NonModal);
    return d;
}

void type_password(QWidget* w) {
    // The field is found by its object name; findChild gives null if that name changes, and there
    // would be nothing to type into. Real key events go through the field's input handling, as a
    // user's typing does. The text itself is free, since the decrypter of bip38() ignores it.
    QTest::keyClicks(w->findChild<QLineEdit*>("password"), "TestingOneTwoThree");
}

QWidget* gap_scan() {
    // Static because the scan's target holds the plain address of the wallet's chain, which must
    // stay valid for as long as a dialog may use it. Later calls scan this same wallet.
    static auto wallet = zelvar::test::TestDeterministicWallet::create();
    // Each query takes a moment, so that the grab finds the scan under way.
    HistoryFetcher fetch = [](const std::string& sh) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The answer depends only on the first character, so a given query has the same result in
        // each run. For evenly spread hex strings about one in sixteen has a history: at 2 ms a
        // query, a find roughly every 32 ms.
        return sh[0] == '0' ? json::array({{{"tx_hash", std::string(64, 'a')}, {"height", 5}}})
                            : json::array();
    };
    auto* d = new ScanBeyondGap(nullptr, {wallet, wallet.get(), &wallet->chain}, fetch);
    d->setWindowModality(Qt::NonModal);
    return d;
}

QWidget* plugin_preview() {
    const fs::path dir = shot_dir().path();
    // The configuration, the manager and the window below are made once and shared by later calls,
    // while the archive is written anew and a new preview is asked for each time.
    static auto config = SimpleConfig::create({{"zelvar_path", (dir / "data").string()}}, {},
                                              [] { return std::optional<fs::path>(); });
    static auto manager = Plugins::create(config, "qt", {});
    const json manifest = {{"display_name", "Invoice Printer"},
                           {"description", "Prints paid requests as PDF invoices, with the "
                                           "shop's logo and address. <b>Tags stay text.</b>"},
                           {"version", "1.4.2"},
                           {"minimum_zv_version", "4.2.7"},
                           {"package_name", "invoice_printer"},
                           {"available_for", {"qt"}},
                           {"project_url", "https://plugins.example.org/invoice-printer"}};
    const fs::path archive = dir / "invoice_printer.zip";
    // The stream is a temporary: it is closed, and its bytes written out, at the end of this
    // statement, before install_preview opens the archive. Opening it truncates the file, so a
    // repeated call replaces the archive instead of adding to it.
    std::ofstream(archive, std::ios::binary)
        << zelvar::test::zip_bytes({{"manifest.json", manifest.dump()}}, dir / "scratch.zip");
    static auto* window = new ExternalPluginsDialog(nullptr, manager, [] {});
    ExternalPluginsPreviewDialog* preview =
        window->install_preview(QString::fromStdString(archive.string()));
    // Closing the preview must not delete it while the caller still holds the pointer.
    preview->setAttribute(Qt::WA_DeleteOnClose, false);
    // Takes the preview from the static window, so that it stands alone and belongs to the caller.
    // The Dialog flag is passed again because setParent replaces the window flags. It also hides
    // the widget, and a change of modality, as on the next line, only takes effect on a window
    // that is not visible.
    preview->setParent(nullptr, Qt::Dialog);
    preview->setWindowModality(Qt::NonModal);
    preview->risk_box(0)->setChecked(true);
    preview->risk_box(1)->setChecked(true);
    return preview;
}

QWidget* hw_rules() {
    RulesEnvironment env;
    // The rules file lies in the shots' folder and the other values are fixed, so the picture does
    // not depend on the machine's own set-up.
    env.rules_file = shot_dir() / "20-zelvar-hw-wallets.rules";
    env.has_plugdev = true;
    env.shell = "/bin/sh";
    // Written before the dialog is built, which is then given a file holding nothing but this
    // remark. The temporary stream closes at once, so the text is on disk by then.
    std::ofstream(env.rules_file) << "# an older rules file\n";
    auto* d = new InstallHardwareWalletSupportDialog(
        nullptr,
        [] {
            return std::set<UsbId>{{0x2b24, 0x0001}};
        },
        env);
    d->setWindowModality(Qt::NonModal);
    return d;
}

} // namespace

// The first function of a row builds the widget and the optional second one acts on it afterwards.
// The second casts to the type the first has made, so the two must be changed together.
std::vector<Screen> feature_dialog_screens() {
    return {
        {"qr-scanner-fake", "Camera QR scanner on the fake camera, a code being counted", scanner,
         show_frames},
        {"bip38-import", "BIP38 import: the first of two keys decrypted", bip38, type_password},
        {"scan-beyond-gap", "Scan beyond the gap, under way with finds", gap_scan,
         [](QWidget* w) { static_cast<ScanBeyondGap*>(w)->start_scan(); }},
        {"plugin-preview", "Plug-in install preview with two of three acknowledgements",
         plugin_preview},
        {"hw-rules", "Linux device rules: an out-of-date rules file", hw_rules},
    };
}

} // namespace zelvar::qt::shots
