// Screens of the shared window toolkit and the popup utilities.

#include <chrono>
#include <thread>

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/shots/screens.h"
#include "zelvar/base/simple_config.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/dialogs.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/overlay.h"
#include "zelvar_gui/qt/toolkit/popup_widget.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt::shots {

namespace {

// Builds the rows for the toolkit's screens: a name, a description and a function that makes the
// widget, with a second function on two rows that works on the widget the first one made. Making
// the list creates no widget; that happens when a row's function runs, so whatever must outlive
// such a run is static or owned by the returned widget. Dialogs and boxes are set non-modal and
// handed back without being run, so no row waits for an answer. Message boxes go through one
// helper and bare layouts are wrapped by another.
Screen message_box_screen(const std::string& name, const std::string& what, QMessageBox::Icon icon,
                          const QString& title, const QString& text,
                          QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                          const QString& checkbox = {}) {
    // The copy capture is needed: the lambda runs after this function has returned, when the
    // strings bound to its reference parameters are gone.
    return {name, what, [=] {
                MsgBoxSpec spec;
                spec.icon = icon;
                spec.title = title;
                spec.text = text;
                spec.buttons = buttons;
                // Stays a null string unless the row passes a text, as the question row does.
                spec.checkbox_text = checkbox;
                QMessageBoxMixin* box = make_msg_box(spec).box;
                // Has to come before the box is shown, since Qt ignores a change of modality on a
                // visible window. Non-modal, the box does not block input to other windows.
                box->setWindowModality(Qt::NonModal);
                return static_cast<QWidget*>(box);
            }};
}

// Wraps a layout that has no parent yet in a dialog. Adding it to the dialog's own layout passes
// on ownership and reparents the widgets inside it, so deleting the returned dialog frees them
// too.
QWidget* in_dialog(QLayout* layout, const QString& title) {
    auto* dialog = new WindowModalDialog(nullptr, title);
    dialog->setWindowModality(Qt::NonModal);
    auto* vbox = new QVBoxLayout(dialog);
    vbox->addLayout(layout);
    // Gives short contents a reasonable width; the height is left to the layout.
    dialog->setMinimumWidth(520);
    return dialog;
}

} // namespace

std::vector<Screen> toolkit_screens() {
    std::vector<Screen> rows;
    rows.push_back(message_box_screen(
        "msgbox_information", "show_message: an information box with OK", QMessageBox::Information,
        "Information", "The wallet file was saved in your data folder."));
    rows.push_back(message_box_screen("msgbox_warning", "show_warning: a warning box with OK",
                                      QMessageBox::Warning, "Warning",
                                      "This address is not part of your wallet."));
    rows.push_back(message_box_screen(
        "msgbox_error", "show_critical: a critical error box with OK", QMessageBox::Critical,
        "Critical Error", "The transaction could not be signed: the device was disconnected."));
    // The question row is the one that replaces the default OK button and asks for a check box;
    // its title is empty.
    rows.push_back(message_box_screen("msgbox_question", "question: Yes and No with a check box",
                                      QMessageBox::Question, "", "Remove the selected contact?",
                                      QMessageBox::Yes | QMessageBox::No, "Do not ask again"));

    rows.push_back({"line_dialog", "line_dialog with an icon header, OK disabled while empty", [] {
                        LineDialogOptions o;
                        o.icon = QIcon(":icons/zelvar.svg");
                        o.placeholder = "My savings";
                        // The placeholder is a hint and not input, so the field still counts as
                        // empty and the disabled button can be seen.
                        o.disallow_empty = true;
                        auto parts =
                            make_line_dialog(nullptr, "Rename wallet",
                                             "Enter a new name for this wallet:", "Rename", "", o);
                        parts.dialog->setWindowModality(Qt::NonModal);
                        return static_cast<QWidget*>(parts.dialog);
                    }});
    rows.push_back({"text_dialog", "text_dialog: several lines of input with Cancel and OK", [] {
                        // The two addresses are joined by a line break, so the input area opens
                        // with two lines filled.
                        auto parts = make_text_dialog(nullptr, "Import addresses",
                                                      "Enter one address per line:", "Import",
                                                      "qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a\n"
                                                      "qrnw9yxkx5dy5qvzq2qwr8dx2hqme3unxgq6vsd6hd");
                        parts.dialog->setWindowModality(Qt::NonModal);
                        return static_cast<QWidget*>(parts.dialog);
                    }});
    rows.push_back({"choices_layout", "ChoicesLayout: a long message above its radio buttons", [] {
                        // The dialog takes over the layout but not the ChoicesLayout object that
                        // made it. The static pointer keeps that object alive after the lambda
                        // returns, and the next run deletes it before making its own, so at most
                        // one exists. On the first run the delete meets a null pointer and does
                        // nothing.
                        static ChoicesLayout* choices = nullptr;
                        delete choices;
                        choices = new ChoicesLayout(
                            "Choose how this wallet chooses its change addresses when it pays:",
                            {"A new change address each time", "Reuse the first change address",
                             "Send change back to the paying address"},
                            {}, 0);
                        return in_dialog(choices->layout(), "Change addresses");
                    }});
    rows.push_back(
        {"filename_field", "filename_field: CSV or JSON, and the export path", [] {
             // Static, so the folder outlives the lambda; the config made over it is new on each
             // run.
             static zelvar::test::TempDir dir;
             // A literal folder keeps what is read from this key independent of the user and the
             // machine.
             auto config = zelvar::test::temp_config(dir, {{"io_dir", "/home/u/exports"}});
             FilenameField f = filename_field(config, "history.csv", "Export history");
             // Made without a parent because in_dialog adds it to another layout, and Qt refuses a
             // layout that already has a parent. The field's box gets its parent at that moment as
             // well.
             auto* vbox = new QVBoxLayout();
             vbox->addWidget(f.box);
             return in_dialog(vbox, "Export history");
         }});
    rows.push_back({"waiting_dialog", "WaitingDialog: a message and its progress bar at 40 %",
                    [] {
                        // This plain window is the widget of the row; the waiting dialog itself is
                        // made by the second function, with this window as its parent.
                        auto* window = new QWidget();
                        window->resize(480, 200);
                        window->setWindowTitle("Wallet");
                        return window;
                    },
                    [](QWidget* window) {
                        WaitingOptions o;
                        o.progress_bar = true;
                        // With a maximum of 100 the value given to update_progress reads as a
                        // percentage: 40 of 100 is 40 %.
                        o.progress_max = 100;
                        // The task only sleeps for 900 ms and then ends by itself; no device is
                        // involved, whatever the message says.
                        auto* dialog = new WaitingDialog(
                            window, "Signing the transaction on the device…",
                            [] { std::this_thread::sleep_for(std::chrono::milliseconds(900)); }, {},
                            {}, true, o);
                        // Offsets the dialog from the window's corner so that both can be seen: a
                        // window at (100, 100) puts the dialog at (160, 140).
                        dialog->move(window->pos() + QPoint(60, 40));
                        dialog->update_progress(40);
                    }});
    rows.push_back({"buttons_text_edit", "ButtonsTextEdit with two overlay buttons", [] {
                        auto* w = new QWidget();
                        auto* vbox = new QVBoxLayout(w);
                        // Created without a parent; addWidget below gives it to the window, since
                        // the layout is already installed there.
                        auto* edit = new ButtonsTextEdit(
                            "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a?amount=0.125");
                        edit->addButton(":icons/qrcode.svg", {}, "Show as QR code");
                        edit->addCopyButton();
                        vbox->addWidget(edit);
                        w->resize(460, 120);
                        return w;
                    }});
    rows.push_back(
        {"color_scheme", "ColorScheme: every item as text and as background", [] {
             auto* w = new QWidget();
             auto* grid = new QGridLayout(w);
             // Colours are read once, while the labels are made. The labels keep their style
             // sheets as plain text and do not follow a later change of the scheme.
             ColorScheme& s = color_scheme();
             // A hand-kept list: a colour added to the scheme shows up here only once it is added
             // to these pairs.
             const std::vector<std::pair<const char*, const ColorSchemeItem*>> items{
                 {"DEEPGREEN", &s.DEEPGREEN}, {"GREEN", &s.GREEN},     {"SLPGREEN", &s.SLPGREEN},
                 {"YELLOW", &s.YELLOW},       {"PINK", &s.PINK},       {"RED", &s.RED},
                 {"BLUE", &s.BLUE},           {"DEFAULT", &s.DEFAULT}, {"GRAY", &s.GRAY}};
             int row = 0;
             for (const auto& [name, item] : items) {
                 auto* text = new QLabel(QString("%1 text %2").arg(name, item->get_html()));
                 text->setStyleSheet(item->as_stylesheet());
                 // Passing true asks the item for its background variant; the label in the first
                 // column uses the default, the text variant.
                 auto* back =
                     new QLabel(QString("%1 background %2").arg(name, item->get_html(true)));
                 back->setAutoFillBackground(true);
                 back->setStyleSheet(item->as_stylesheet(true));
                 grid->addWidget(text, row, 0);
                 grid->addWidget(back, row, 1);
                 ++row;
             }
             return w;
         }});
    rows.push_back(
        {"popup_label", "PopupLabel pointing at a button from each side",
         [] {
             auto* w = new QWidget();
             w->resize(640, 360);
             auto* button = new QPushButton("Update available", w);
             // Leaves room for a 150 by 70 popup on each side of the button in the 640 by 360
             // window: 250 pixels to the left, 250 to the right, 160 above and 168 below.
             button->setGeometry(250, 160, 140, 32);
             // The name is the only link between the two functions of this row: the second finds
             // the button by it, and would get a null pointer if the names differed.
             button->setObjectName("target");
             return w;
         },
         [](QWidget* w) {
             auto* target = w->findChild<QPushButton*>("target");
             const std::vector<std::pair<PopupWidget::PointerPosition, const char*>> sides{
                 {PopupWidget::LeftSide, "pointer left"},
                 {PopupWidget::RightSide, "pointer right"},
                 {PopupWidget::TopSide, "pointer top"},
                 {PopupWidget::BottomSide, "pointer bottom"}};
             for (const auto& [side, text] : sides) {
                 PopupOptions o;
                 // Four popups are shown one after another and all have to stay in the picture, so
                 // hiding on activation and deletion on hiding are both switched off.
                 o.delete_on_hide = false;
                 o.activation_hides = false;
                 // The window is the parent and so owns the popup, which matters because the popup
                 // does not delete itself on hiding here.
                 auto* popup = new PopupLabel(text, w, Qt::AlignCenter, {}, o);
                 popup->setPointerPosition(side);
                 popup->resize(150, 70);
                 popup->showRelativeTo(target);
             }
         }});
    return rows;
}

} // namespace zelvar::qt::shots
