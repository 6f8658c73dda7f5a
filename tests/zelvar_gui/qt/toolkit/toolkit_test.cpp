// The ready-made dialogs, the colour scheme and the edit boxes with overlay buttons.

#include <stdexcept>

#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QVBoxLayout>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/base/simple_config.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/dialogs.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/overlay.h"

namespace zelvar::qt::test {
namespace {

using zelvar::test::TempDir;

TEST(LineDialog, DisallowEmptyKeepsOkOffUntilThereIsText) {
    LineDialogOptions o;
    o.disallow_empty = true;
    LineDialogParts parts = make_line_dialog(nullptr, "Name", "Enter a name:", "Save", "", o);
    // The dialog has no parent, so the test owns it; the edit and the button in parts go with it.
    std::unique_ptr<QDialog> owner(parts.dialog);
    // The object name joins the dialog kind and the title, which lets a window be found by name.
    EXPECT_EQ(parts.dialog->objectName(), "WindowModalDialog - Name");
    EXPECT_FALSE(parts.ok->isEnabled());
    QTest::keyClicks(parts.edit, "x");
    EXPECT_TRUE(parts.ok->isEnabled());
    // The rule is applied on each change and not just at the start: emptying the line turns OK off
    // again.
    parts.edit->clear();
    EXPECT_FALSE(parts.ok->isEnabled());
}

TEST(LineDialog, ReturnsTheTextOnOkAndNothingOnCancel) {
    for (bool ok : {true, false}) {
        // The handler has to be set before line_dialog is called, as that call blocks until the
        // dialog is closed.
        when_modal([ok](QWidget* w) {
            // The text is changed in both passes, so the Cancel pass shows that an edited line is
            // thrown away too.
            w->findChild<QLineEdit*>()->setText("savings");
            for (QPushButton* b : w->findChildren<QPushButton*>())
                if (b->text() == (ok ? "Save" : "C&ancel"))
                    b->click();
        });
        const auto result = line_dialog(nullptr, "Name", "Enter a name:", "Save", "old");
        EXPECT_EQ(result, ok ? std::optional<QString>("savings") : std::nullopt);
    }
}

TEST(ChoicesLayout, AShortMessageIsTheGroupTitleALongOneALabel) {
    // Fifty characters is the longest message that still fits the title; one more moves it to a
    // label.
    const QString fifty(50, 'm');
    const QString fifty_one(51, 'm');
    ChoicesLayout short_one(fifty, {"a", "b"}, {}, 1);
    EXPECT_EQ(short_one.group_box()->title(), fifty);
    // The last argument preselects an entry; without it, as in long_one below, entry 0 is
    // selected.
    EXPECT_EQ(short_one.selected_index(), 1);
    ChoicesLayout long_one(fifty_one, {"a", "b"});
    EXPECT_TRUE(long_one.group_box()->title().isEmpty());
    // The label is the first item of the layout, above the group box, whose title then stays
    // empty.
    auto* label = qobject_cast<QLabel*>(long_one.layout()->itemAt(0)->widget());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), fifty_one);
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(long_one.selected_index(), 0);
}

TEST(ChoicesLayout, AClickCallsBackWithTheButton) {
    int clicked = -1;
    ChoicesLayout choices("Pick", {"a", "b", "c"}, [&](ChoicesLayout& c, QAbstractButton*) {
        // The layout already reports the new choice when the callback runs, so a handler may ask
        // it for the index.
        clicked = c.selected_index();
    });
    auto buttons = choices.group_box()->findChildren<QRadioButton*>();
    ASSERT_EQ(buttons.size(), 3);
    buttons[2]->click();
    EXPECT_EQ(clicked, 2);
}

// The format buttons change the file name's suffix only, never a folder named like one.
TEST(FilenameField, FormatButtonsSwapOnlyTheFileNamesSuffix) {
    TempDir dir;
    // The folder's own name contains ".json", so replacing the first match in the whole path would
    // give "/home/u/data.csv.d" and point to another folder.
    auto config = zelvar::test::temp_config(dir, {{"io_dir", "/home/u/data.json.d"}});
    FilenameField f = filename_field(config, "history.json", "Export");
    std::unique_ptr<QGroupBox> owner(f.box);
    // The second radio button is the JSON one; the CSV button has its own field in FilenameField.
    auto* json_button = f.box->findChildren<QRadioButton*>()[1];
    EXPECT_EQ(f.filename_e->text(), "/home/u/data.json.d/history.json");
    // The format preselected follows the suffix of the default name.
    EXPECT_TRUE(json_button->isChecked());
    f.csv_button->click();
    EXPECT_EQ(f.filename_e->text(), "/home/u/data.json.d/history.csv");
    json_button->click();
    EXPECT_EQ(f.filename_e->text(), "/home/u/data.json.d/history.json");

    // In turn: a path that ends in a folder, a file with another suffix, and a name with ".json"
    // in the middle, all left alone. The last row is the contrast, a bare file name that does
    // change.
    const std::vector<std::tuple<QString, QString>> unchanged_by_csv{
        {"/home/u/data.json.d/", "/home/u/data.json.d/"},
        {"/home/u/notes.txt", "/home/u/notes.txt"},
        {"/home/u/history.json.bak", "/home/u/history.json.bak"},
        {"history.json", "history.csv"},
    };
    for (const auto& [in, out] : unchanged_by_csv)
        EXPECT_EQ(swap_export_suffix(in, ".json", ".csv"), out) << in.toStdString();
}

TEST(FilenameField, TheFileButtonAsksForASaveFileFromTheCurrentText) {
    TempDir dir;
    auto config = zelvar::test::temp_config(dir, {{"io_dir", "/home/u"}});
    FilenameField f = filename_field(config, "labels.csv", "Export labels");
    std::unique_ptr<QGroupBox> owner(f.box);
    EXPECT_TRUE(f.csv_button->isChecked());
    ScriptedScope scripted;
    // Answers are used in the order queued: the first click gets a path, the second gets nothing,
    // which stands for a cancelled chooser.
    scripted.prompts.answer_path(QString("/tmp/chosen.csv"));
    scripted.prompts.answer_path(std::nullopt);
    // Radio buttons are not QPushButtons, so this finds the button that opens the chooser.
    QPushButton* file = f.box->findChild<QPushButton*>();
    file->click();
    ASSERT_EQ(scripted.prompts.choosers.size(), 1u);
    EXPECT_EQ(scripted.prompts.choosers[0].kind, "save_file");
    EXPECT_EQ(scripted.prompts.choosers[0].title, "Export labels");
    // Despite its name, this field holds the whole current text, file name included, so the
    // chooser starts from what the user sees.
    EXPECT_EQ(scripted.prompts.choosers[0].folder, "/home/u/labels.csv");
    // The filter goes with the checked format, CSV here.
    EXPECT_EQ(scripted.prompts.choosers[0].filter, "*.csv");
    EXPECT_EQ(f.filename_e->text(), "/tmp/chosen.csv");
    file->click(); // cancelled: the text stays
    EXPECT_EQ(f.filename_e->text(), "/tmp/chosen.csv");
}

TEST(ColorScheme, ItemsTakeTheirColourFromTheSchemeAndTheRole) {
    // Each item holds two colours, one for light and one for dark schemes. Asking for a background
    // swaps them, so the same pair serves as text colour and as backdrop.
    ColorScheme scheme(Platform{});
    EXPECT_EQ(scheme.GREEN.get_html(), "#117c11");
    EXPECT_EQ(scheme.GREEN.get_html(true), "#8af296");
    EXPECT_EQ(scheme.GREEN.as_stylesheet(), "QWidget { color:#117c11; }");
    scheme.set_dark_scheme(true);
    EXPECT_EQ(scheme.GREEN.get_html(), "#8af296");
    EXPECT_EQ(scheme.GREEN.get_html(true), "#117c11");
    // In the dark scheme, the background takes the colour that is the text colour in the light
    // one.
    EXPECT_EQ(scheme.GREEN.as_stylesheet(true), "QWidget { background-color:#117c11; }");
    EXPECT_EQ(scheme.GREEN.as_color(), QColor("#8af296"));
    EXPECT_EQ(scheme.GRAY.first(), "#777777");

    Platform windows;
    windows.os = Os::Windows;
    // Windows has a gray of its own for the light scheme.
    EXPECT_EQ(ColorScheme(windows).GRAY.first(), "#6a6864");
}

TEST(ColorScheme, TheSystemAnswerWinsOverTheStoredFlag) {
    Platform mac;
    mac.os = Os::MacOS;
    // Captured by reference and changed below. The scheme has to ask anew at each call; an answer
    // cached at construction would fail the later checks.
    std::optional<bool> answer = true;
    mac.dark_mode_query = [&] { return answer; };
    ColorScheme scheme(mac);
    EXPECT_TRUE(scheme.dark_scheme());
    // No answer from the system: the stored flag decides, and it starts as false.
    answer = std::nullopt;
    EXPECT_FALSE(scheme.dark_scheme());
    scheme.set_dark_scheme(true);
    EXPECT_TRUE(scheme.dark_scheme());
    // The stored flag is still true here, yet the system's "not dark" wins.
    answer = false;
    EXPECT_FALSE(scheme.dark_scheme());
}

TEST(ColorScheme, ABackgroundSummingBelowHalfIsDark) {
    ColorScheme scheme(Platform{});
    // Half of 3 × 255 is 382.5. The first colour sums to 382 and is dark, the second to 383 and is
    // light.
    const std::vector<std::pair<QColor, bool>> cases{{QColor(127, 127, 128), true},
                                                     {QColor(128, 127, 128), false}};
    for (const auto& [colour, dark] : cases) {
        QWidget w;
        QPalette p = w.palette();
        p.setColor(QPalette::Window, colour);
        w.setPalette(p);
        EXPECT_EQ(ColorScheme::has_dark_background(w), dark) << colour.name().toStdString();
        scheme.update_from_widget(w);
        EXPECT_EQ(scheme.dark_scheme(), dark);
        // The second argument forces the dark scheme whatever the widget's background is.
        scheme.update_from_widget(w, true);
        EXPECT_TRUE(scheme.dark_scheme());
    }
}

// Where the overlay sits: the box's right edge less the frame and the overlay's width (and the
// scroll bar while it shows); the bottom less the overlay's height and the frame, or in middle
// mode half of that plus the frame.
QPoint expected_overlay(const QWidget& box, const QWidget& overlay, bool middle, int scroll) {
    const int frame = box.style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    const QSize size = overlay.sizeHint();
    // rect().right() is the last pixel inside, not the width: 299 for a box 300 wide.
    const int x = box.rect().right() - frame - size.width() - scroll;
    // Not yet reduced by the frame, since the two modes apply it differently: one subtracts it,
    // the other adds it after halving.
    const int y = box.rect().bottom() - size.height();
    return {x, middle ? y / 2 + frame : y - frame};
}

TEST(OverlayControlMixin, ButtonsSitAtTheRightEdge) {
    struct Case {
        const char* name;
        QSize size;
        bool scroll_bar;
        bool middle;
    };
    // The first two boxes have room for two lines and take the bottom corner; the third, 20 pixels
    // high, has not and takes the middle.
    const std::vector<Case> cases{
        {"a plain box", {300, 200}, false, false},
        {"a visible scroll bar", {300, 200}, true, false},
        {"a box lower than two lines", {300, 20}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ButtonsTextEdit edit("text");
        edit.addButton(":icons/qrcode.svg", {}, "QR code");
        edit.addCopyButton();
        // The policy is fixed either way, so that the case and not the amount of text decides
        // whether a bar shows.
        edit.setVerticalScrollBarPolicy(c.scroll_bar ? Qt::ScrollBarAlwaysOn
                                                     : Qt::ScrollBarAlwaysOff);
        edit.resize(c.size);
        edit.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
        // A resize to the size a widget already has sends no event. One pixel more and back makes
        // sure that the overlay is placed anew for the final size.
        edit.resize(c.size + QSize(0, 1));
        edit.resize(c.size);
        QCoreApplication::processEvents();
        const int scroll = c.scroll_bar ? edit.verticalScrollBar()->width() : 0;
        EXPECT_EQ(edit.overlay()->pos(), expected_overlay(edit, *edit.overlay(), c.middle, scroll));
        EXPECT_EQ(edit.overlay()->size(), edit.overlay()->sizeHint());
    }
    ButtonsLineEdit line("x");
    line.addCopyButton();
    line.resize(200, 30);
    line.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&line));
    // A line edit uses the middle placement and has no scroll bar to allow for.
    EXPECT_EQ(line.overlay()->pos(), expected_overlay(line, *line.overlay(), true, 0));
}

TEST(OverlayControlMixin, AButtonNeedsAnIconOrAText) {
    ButtonsLineEdit line;
    // With neither icon nor text the button would be invisible, so it is refused with an
    // exception.
    EXPECT_EQ(zelvar::test::error_of<std::logic_error>([&] { line.addButton({}, {}, "tip"); }),
              "OverlayControlMixin.addButton: Button must have either icon_name or text defined!");
    // A text alone is enough.
    QPushButton* b = line.addButton({}, {}, "tip", 0, "Max");
    EXPECT_EQ(b->text(), "Max");
    EXPECT_EQ(b->toolTip(), "tip");
}

TEST(OverlayControlMixin, KeysReachTheBoxOnlyWithFocus) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* edit = new ButtonsLineEdit();
    auto* other = new QLineEdit();
    layout->addWidget(edit);
    layout->addWidget(other);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // keyClicks sends its events straight to the given widget whether or not it has the focus, so
    // it is the box itself that must ignore them here.
    other->setFocus();
    QTest::keyClicks(edit, "abc");
    EXPECT_EQ(edit->text(), "");
    edit->setFocus();
    QTest::keyClicks(edit, "abc");
    EXPECT_EQ(edit->text(), "abc");
}

} // namespace
} // namespace zelvar::qt::test
