// The plug-in window over a real plug-in manager and archives made at test time: refused
// archives, the preview's fields shown as text, drops, the three acknowledgements, the bytes
// installed being the bytes previewed, and toggling.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "tests/fixtures/test_support.h"
#include "tests/fixtures/zip_builder.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/base/plugins.h"
#include "zelvar/base/simple_config.h"
#include "zelvar/base/util.h"
#include "zelvar/crypto/hash.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/dialogs/external_plugins_dialog.h"

// The test plug-in reports its life to the host through this function; the window's tests do
// not follow it.
extern "C" __attribute__((visibility("default"))) void zelvar_test_plugin_event(const char*,
                                                                                const char*) {}

namespace zelvar::qt::test {
namespace {

namespace fs = std::filesystem;
using Code = ExternalPluginCodes;
using zelvar::test::zip_bytes;
using zelvar::test::ZipMember;

// The nested pairs build a JSON object, while the value of "available_for" becomes an array, as
// its entries are plain strings. Each call returns a fresh, complete manifest that the test can
// alter or erase from, so a refusal or a changed preview comes from that one edit.
json manifest_for(const std::string& package) {
    return {{"display_name", "Hello"},
            {"description", "Says hello"},
            {"version", "1.0"},
            {"minimum_zv_version", "4.2.7"},
            {"package_name", package},
            {"available_for", {"qt", "cmdline"}},
            {"project_url", "https://example.org/hello"}};
}

// Puts the byte-order mark first, then each character as two bytes with the low byte leading: '{'
// becomes 7B 00. This is right for ASCII input, where the high byte is zero.
std::string utf16le(const std::string& ascii) {
    std::string out("\xFF\xFE", 2);
    // The zero is added as a char. A "\0" string literal would count as empty and add nothing.
    for (char c : ascii)
        out += std::string(1, c) + '\0';
    return out;
}

// Each test gets its own folder, configuration, manager and window, so what one test installs or
// disables is not seen by the next.
class PluginWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The previews' private copies go here, so that the test sees only its own.
        fs::create_directories(tmp / "t");
        // The standard library looks up TMPDIR when asked for the temporary folder, and reports an
        // error if the folder does not exist. So the folder is made first, and the variable is set
        // before a preview can be opened.
        setenv("TMPDIR", (tmp / "t").c_str(), 1);
        config = SimpleConfig::create({{"zelvar_path", (tmp / "data").string()}}, {},
                                      [] { return std::optional<fs::path>(); });
        // The window does not care which interface the manager serves; the test library is a
        // command-line plug-in.
        manager = Plugins::create(config, "cmdline", {});
        // The window has no parent, so the unique_ptr is its sole owner. The callback counts its
        // runs in init_qt, which the tests read to learn whether a plug-in was enabled.
        window = std::make_unique<ExternalPluginsDialog>(nullptr, manager, [this] { ++init_qt; });
    }
    void TearDown() override {
        // The window goes first because it was given the manager, which is then told to stop
        // before join waits for it.
        window.reset();
        manager->stop();
        manager->join();
        unsetenv("TMPDIR");
    }

    // Writing to a name already used replaces the earlier file, which the swap test depends on.
    // The unnamed stream is closed at the end of its statement, so the archive is complete on disk
    // when the path is returned.
    fs::path write_archive(const std::string& file, const std::vector<ZipMember>& members) {
        fs::create_directories(tmp / "src");
        const fs::path path = tmp / "src" / file;
        std::ofstream(path, std::ios::binary) << zip_bytes(members, tmp / "scratch.zip");
        return path;
    }
    // Places the test library in a folder named after the package, such as hello/cmdline.so, so
    // that folder and manifest agree. Without a package name in the manifest the folder is called
    // x.
    fs::path plugin_archive(const std::string& file, const json& manifest) {
        const std::string package = manifest.value("package_name", std::string("x"));
        return write_archive(
            file, {{"manifest.json", manifest.dump()},
                   {package + "/cmdline.so", zelvar::test::read_file(ZELVAR_TEST_PLUGIN_HELLO)}});
    }
    // Ticks the boxes and installs from the preview.
    void install_from(ExternalPluginsPreviewDialog* preview) {
        // A failed ASSERT leaves this helper but not the test that called it, so callers check the
        // outcome themselves afterwards.
        ASSERT_TRUE(preview);
        for (int i = 0; i < 3; ++i)
            preview->risk_box(i)->setChecked(true);
        // A click on a disabled button does nothing, so without this check a failed install would
        // show up later with no hint of the cause.
        ASSERT_TRUE(preview->install_button()->isEnabled());
        preview->install_button()->click();
    }
    // Reads column 0 from the cell widgets, since the names are held in labels and not in the
    // table's items.
    std::vector<QString> names_shown() {
        std::vector<QString> out;
        for (int r = 0; r < window->table()->rowCount(); ++r)
            out.push_back(qobject_cast<QLabel*>(window->table()->cellWidget(r, 0))->text());
        return out;
    }
    // The event goes to the viewport, where an item view receives its drag and drop events. It is
    // delivered before sendEvent returns, so the mime data may live on the stack.
    bool drag_accepted(const QString& path) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent event(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window->table()->viewport(), &event);
        return event.isAccepted();
    }
    void drop(const QString& path) {
        // Qt passes a drop to the widget that accepted a drag enter, so the enter has to come
        // first. Its result is ignored here.
        drag_accepted(path);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        QDropEvent event(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window->table()->viewport(), &event);
    }

    // Declared first and so destroyed last, after the objects whose data lies inside this folder.
    zelvar::test::TempDir tmp;
    std::shared_ptr<SimpleConfig> config;
    std::shared_ptr<Plugins> manager;
    std::unique_ptr<ExternalPluginsDialog> window;
    int init_qt = 0;
};

TEST_F(PluginWindowTest, RefusedArchivesShowTheirMessage) {
    json no_display = manifest_for("hello");
    // The rest of the manifest stays valid, so the missing name is the one reason for the refusal.
    no_display.erase("display_name");
    struct Row {
        const char* what;
        std::vector<ZipMember> members;
        QString message;
    } rows[] = {
        {"no manifest",
         {{"other.txt", "x"}},
         "The plugin archive you selected is missing a manifest. It was therefore not possible "
         "to install it."},
        {"bad json",
         {{"manifest.json", "{not json"}},
         "The plugin manifest is not recognized as valid JSON."},
        {"no display name",
         {{"manifest.json", no_display.dump()}},
         "The plugin manifest lacks a valid display name."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new scope for each row starts with no recorded boxes, so boxes[0] is the message of
        // this row's archive.
        ScriptedScope scope;
        scope.prompts.answer_box(QMessageBox::Ok);
        const fs::path path = write_archive("a.zip", row.members);
        EXPECT_EQ(window->install_preview(QString::fromStdString(path.string())), nullptr);
        ASSERT_EQ(scope.prompts.boxes.size(), 1u);
        EXPECT_EQ(scope.prompts.boxes[0].text, row.message);
    }
    EXPECT_EQ(window->table()->rowCount(), 0);
}

TEST_F(PluginWindowTest, MessagesOutsideTheTable) {
    // A code without a message of its own is reported by its number.
    EXPECT_EQ(plugin_result_message(Code(42)), "Unexpected error 42");
    EXPECT_EQ(plugin_result_message(Code::INCOMPATIBLE_VERSION),
              "The plugin is targeted at a later version of Zelvar.");
}

// The manifest comes from an untrusted archive: its texts are shown as they are, and only a web
// address becomes a link.
TEST_F(PluginWindowTest, PreviewShowsManifestTextAsText) {
    struct Row {
        const char* what;
        json url;
        bool link;
    } rows[] = {
        {"https", "https://example.org/a?b=<c>", true},
        {"http", "http://example.org", true},
        {"no scheme", "example.org/x", false},
        {"file", "file://host/x", false},
        {"smb", "smb://h/x", false},
        {"no host", "https:///x", false},
        {"absent", nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        json m = manifest_for("hello");
        m["description"] = "<b>Security Warning</b>";
        m["project_url"] = row.url;
        // Removes the key, so that this row tests a missing address and not a null one.
        if (row.url.is_null())
            m.erase("project_url");
        auto* preview =
            window->install_preview(QString::fromStdString(plugin_archive("a.zip", m).string()));
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->value("description")->text(), "<b>Security Warning</b>");
        // A label left to detect its format would show this text in bold, so the format is checked
        // as well as the text.
        EXPECT_EQ(preview->value("description")->textFormat(), Qt::PlainText);
        QLabel* url = preview->value("project_url");
        if (row.link) {
            EXPECT_EQ(url->textFormat(), Qt::RichText);
            EXPECT_TRUE(url->text().startsWith("<a href=\""));
            // The address must be escaped inside the markup: the end of the first row's address,
            // "b=<c>", has to appear as "b=&lt;c&gt;".
            EXPECT_TRUE(url->text().contains(
                QString::fromStdString(row.url.get<std::string>()).toHtmlEscaped()));
        } else {
            EXPECT_EQ(url->text(), "Unavailable.");
        }
        delete preview;
    }
}

TEST_F(PluginWindowTest, PreviewFieldsAndIndicators) {
    json m = manifest_for("hello");
    m["available_for"] = {"cmdline"};
    const fs::path path = plugin_archive("a.zip", m);
    auto* preview = window->install_preview(QString::fromStdString(path.string()));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->value("name")->text(), "Hello");
    EXPECT_EQ(preview->value("version")->text(), "1.0");
    // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(preview->value("checksum")->text().size(), 64);
    // The manifest now names the command line alone, so the Qt indicator has no tooltip while the
    // other has both tooltip and picture.
    EXPECT_TRUE(preview->value("qt_indicator")->toolTip().isEmpty());
    EXPECT_EQ(preview->value("cmdline_indicator")->toolTip(), "This interface is supported.");
    EXPECT_FALSE(preview->value("cmdline_indicator")->pixmap(Qt::ReturnByValue).isNull());
    // A manifest in UTF-16 with its byte-order mark reads the same.
    auto* utf16 = window->install_preview(QString::fromStdString(
        write_archive("b.zip", {{"manifest.json", utf16le(manifest_for("hello").dump())}})
            .string()));
    ASSERT_TRUE(utf16);
    EXPECT_EQ(utf16->value("name")->text(), "Hello");
    delete utf16;
    delete preview;
}

TEST_F(PluginWindowTest, InstallWaitsForAllThreeAcknowledgements) {
    auto* preview = window->install_preview(
        QString::fromStdString(plugin_archive("a.zip", manifest_for("hello")).string()));
    ASSERT_TRUE(preview);
    for (int i = 0; i < 3; ++i) {
        // Checked before each tick, so the button is seen disabled with none, one and two boxes
        // ticked.
        EXPECT_FALSE(preview->install_button()->isEnabled()) << i;
        preview->risk_box(i)->setChecked(true);
    }
    EXPECT_TRUE(preview->install_button()->isEnabled());
    // Taking back one tick must disable the button again: it follows the present state of the
    // boxes.
    preview->risk_box(1)->setChecked(false);
    EXPECT_FALSE(preview->install_button()->isEnabled());
    delete preview;
}

// Replacing the file after the preview changes nothing: the pin is the previewed checksum, and
// the copy the preview read is gone once the preview is.
TEST_F(PluginWindowTest, TheInstalledBytesAreThePreviewedOnes) {
    const fs::path path = plugin_archive("a.zip", manifest_for("hello"));
    // A QPointer turns null when its dialog is destroyed, which lets the test wait for the preview
    // to go without touching a dead pointer.
    QPointer<ExternalPluginsPreviewDialog> preview =
        window->install_preview(QString::fromStdString(path.string()));
    ASSERT_TRUE(preview);
    // Read now, because the preview no longer exists once the install is done.
    const std::string shown = preview->value("checksum")->text().toStdString();
    json other = manifest_for("hello");
    other["description"] = "Swapped after the preview";
    // Same file name, so this overwrites the archive that the open preview was made from.
    plugin_archive("a.zip", other);
    install_from(preview);
    ASSERT_TRUE(wait_until([&] { return preview.isNull(); }));
    EXPECT_EQ(config->get(EXTERNAL_PLUGIN_HASHES_KEY).value("hello", ""), shown);
    EXPECT_EQ(manager->external_plugin_metadata("hello")->value("description", ""), "Says hello");
    EXPECT_EQ(init_qt, 1);
    EXPECT_EQ(names_shown(), std::vector<QString>{"Hello"});
    // The temporary folder is the one SetUp chose. Searching with rfind from position 0 is a
    // prefix test: it gives 0 for a name that starts with the prefix and npos otherwise.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_EQ(entry.path().filename().string().rfind("zelvar-plugin-", 0), std::string::npos)
            << entry.path();
}

// "About" on an installed plug-in's row, as the right click offers it: the details show the
// checksum of the archive as installed, which is the one the preview showed.
TEST_F(PluginWindowTest, DetailsOfAnInstalledPluginShowItsArchivesChecksum) {
    const fs::path path = plugin_archive("a.zip", manifest_for("hello"));
    // Worked out from the file itself, so the preview and the details are compared with an
    // independent value and not just with each other.
    const std::string expected = bh2u(sha256(text_span(zelvar::test::read_file(path))));
    QPointer<ExternalPluginsPreviewDialog> preview =
        window->install_preview(QString::fromStdString(path.string()));
    ASSERT_TRUE(preview);
    EXPECT_EQ(sstr(preview->value("checksum")->text()), expected);
    install_from(preview);
    ASSERT_TRUE(wait_until([&] { return preview.isNull(); }));
    ASSERT_EQ(window->table()->rowCount(), 1);

    window->show();
    // The row needs its place on screen before visualRect can give a useful point to click.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->table()->selectRow(0);
    const QPoint at = window->table()->visualRect(window->table()->model()->index(0, 1)).center();
    QStringList entries;
    // Set up before the event that opens the menu, so the handler is ready when the menu appears.
    when_popup([&entries](QMenu* menu) {
        entries = menu_texts(*menu);
        // On an empty menu value(0) gives null where plain indexing would be invalid. The entries
        // check below then reports the failure.
        QAction* about = menu->actions().value(0);
        menu->close();
        if (about)
            about->trigger();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, at,
                            window->table()->viewport()->mapToGlobal(at));
    QApplication::sendEvent(window->table()->viewport(), &event);
    EXPECT_EQ(entries, QStringList{"About"});

    // The install preview is already destroyed, so the dialog found here is the one "About"
    // opened.
    auto* details = window->findChild<ExternalPluginsPreviewDialog*>();
    ASSERT_TRUE(details);
    EXPECT_EQ(details->windowTitle(), "Plugin Details");
    EXPECT_EQ(details->value("name")->text(), "Hello");
    EXPECT_EQ(sstr(details->value("checksum")->text()), expected);
    EXPECT_TRUE(details->value("checksum")->isEnabled());
}

TEST_F(PluginWindowTest, ANameInUseLeavesTheList) {
    ScriptedScope scope;
    scope.prompts.answer_box(QMessageBox::Ok);
    install_from(window->install_preview(
        QString::fromStdString(plugin_archive("a.zip", manifest_for("hello")).string())));
    ASSERT_EQ(init_qt, 1);
    // A new display name and file name but the same package name: the package name decides whether
    // a plug-in is already installed.
    json again = manifest_for("hello");
    again["display_name"] = "Hello again";
    install_from(
        window->install_preview(QString::fromStdString(plugin_archive("b.zip", again).string())));
    // One box after two installs shows that the first went through without a message.
    ASSERT_EQ(scope.prompts.boxes.size(), 1u);
    EXPECT_EQ(scope.prompts.boxes[0].text,
              "There is already a plugin installed using the internal package name of the plugin "
              "you selected. It was therefore not possible to install it.");
    EXPECT_EQ(names_shown(), std::vector<QString>{"Hello"});
    EXPECT_EQ(init_qt, 1);
}

TEST_F(PluginWindowTest, DropsTakeZipFilesInAnyCase) {
    const fs::path upper = plugin_archive("UPPER.ZIP", manifest_for("hello"));
    // The contents match the other archive, so the file name alone decides. It contains ".zip" but
    // does not end with it.
    const fs::path backup = plugin_archive("a.zip.bak", manifest_for("hello"));
    EXPECT_TRUE(drag_accepted(QString::fromStdString(upper.string())));
    EXPECT_FALSE(drag_accepted(QString::fromStdString(backup.string())));
    drop(QString::fromStdString(backup.string()));
    EXPECT_EQ(window->findChild<ExternalPluginsPreviewDialog*>(), nullptr);
    drop(QString::fromStdString(upper.string()));
    // The preview is a child of the window, which deletes it in TearDown.
    auto* preview = window->findChild<ExternalPluginsPreviewDialog*>();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->value("name")->text(), "Hello");
}

TEST_F(PluginWindowTest, SelectionToggleAndUninstall) {
    EXPECT_FALSE(window->toggle_button()->isEnabled());
    EXPECT_FALSE(window->uninstall_button()->isEnabled());
    install_from(window->install_preview(
        QString::fromStdString(plugin_archive("a.zip", manifest_for("hello")).string())));
    ASSERT_EQ(init_qt, 1);
    // Looks the label up on each call, so no pointer is kept across a change to the table.
    auto enabled_cell = [&] {
        return qobject_cast<QLabel*>(window->table()->cellWidget(0, 3))->text();
    };
    EXPECT_EQ(enabled_cell(), "Yes");
    window->table()->selectRow(0);
    EXPECT_EQ(window->toggle_button()->text(), "Disable");
    EXPECT_FALSE(window->settings_button()->isEnabled());
    window->toggle_button()->click();
    EXPECT_EQ(enabled_cell(), "No");
    // Disabling does not run the callback; enabling again below raises the count to 2.
    EXPECT_EQ(init_qt, 1);
    window->table()->selectRow(0);
    EXPECT_EQ(window->toggle_button()->text(), "Enable");
    window->toggle_button()->click();
    EXPECT_EQ(enabled_cell(), "Yes");
    EXPECT_EQ(init_qt, 2);

    ScriptedScope scope;
    // The answers are used in the order queued: the first uninstall is declined and the second
    // confirmed.
    scope.prompts.answer_box(QMessageBox::No);
    scope.prompts.answer_box(QMessageBox::Yes);
    window->table()->selectRow(0);
    window->uninstall_button()->click();
    EXPECT_EQ(window->table()->rowCount(), 1);
    // The row is not selected again, so this click also shows that declining keeps the selection.
    window->uninstall_button()->click();
    EXPECT_EQ(window->table()->rowCount(), 0);
    ASSERT_EQ(scope.prompts.boxes.size(), 2u);
    EXPECT_EQ(scope.prompts.boxes[0].text,
              "Are you sure you want to uninstall the selected plugin?");
    EXPECT_FALSE(window->uninstall_button()->isEnabled());
}

} // namespace
} // namespace zelvar::qt::test
