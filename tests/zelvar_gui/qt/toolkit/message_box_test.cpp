// Message boxes: the real box driven through the event loop, the question and show operations,
// and the scripted answerer of the prompt seam.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "tests/fixtures/test_support.h"
#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar/chain/networks.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/message_box.h"
#include "zelvar_gui/qt/toolkit/widgets.h"

namespace zelvar::qt::test {
namespace {

// Message boxes are tested in two ways. A real QMessageBox is opened by run_msg_box, which blocks
// until the box closes, so the code that presses its buttons is handed to when_modal beforehand
// and runs inside the box's event loop. Boxes opened by a widget or by Host are answered from a
// queue in ScriptedScope, filled before the call that opens them, and the specs they were opened
// with are read back from prompts.boxes afterwards.
QAbstractButton* button_with_text(QMessageBox* box, const QString& text) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text)
            return b;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

// Builds the custom-text form of MsgBoxSpec::buttons. The order matters, because a box with such a
// list reports the zero-based position of the button pressed: with One, Two, Three a click on
// Three gives 2.
std::vector<MsgBoxButton> texts(std::initializer_list<const char*> list) {
    std::vector<MsgBoxButton> out;
    for (const char* t : list)
        out.emplace_back(QString(t));
    return out;
}

// The meaning of the result's button depends on how the buttons were given: a position for a list
// of texts, the QMessageBox enum value for standard buttons. The table runs both forms through a
// click, Return and Escape.
TEST(MsgBox, ReturnsWhatWasClicked) {
    struct Case {
        const char* name;
        MsgBoxSpec spec;
        std::function<void(QMessageBox*)> act;
        MsgBoxResult expected;
    };
    MsgBoxSpec list;
    list.buttons = texts({"One", "Two", "Three"});
    MsgBoxSpec with_default = list;
    with_default.defaultButton = QString("Two");
    MsgBoxSpec with_escape = list;
    with_escape.escapeButton = QString("Three");
    MsgBoxSpec standard;
    standard.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    MsgBoxSpec standard_default = standard;
    // Cancel as default and Ok as escape is the reverse of what Qt would pick for this pair by
    // itself, so Escape returning Ok shows that the spec's choice reached the box.
    standard_default.defaultButton = QMessageBox::Cancel;
    standard_default.escapeButton = QMessageBox::Ok;
    MsgBoxSpec checkbox;
    checkbox.buttons = QMessageBox::Yes | QMessageBox::No;
    checkbox.checkbox_text = "Do not ask again";

    const std::vector<Case> cases{
        {"a text of the list",
         list,
         [](QMessageBox* b) { button_with_text(b, "Three")->click(); },
         {2, {}}},
        {"the default text on Return",
         with_default,
         [](QMessageBox* b) {
             // Return is sent to the box and not to a button, so it is the default button that
             // answers: Two, at position 1.
             EXPECT_EQ(b->defaultButton()->text(), "Two");
             QTest::keyClick(b, Qt::Key_Return);
         },
         {1, {}}},
        {"the escape text on Escape",
         with_escape,
         [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); },
         {2, {}}},
        {"a standard button",
         standard,
         [](QMessageBox* b) { b->button(QMessageBox::Cancel)->click(); },
         {QMessageBox::Cancel, {}}},
        {"the standard default and escape buttons",
         standard_default,
         [](QMessageBox* b) {
             EXPECT_EQ(b->defaultButton(), b->button(QMessageBox::Cancel));
             EXPECT_EQ(b->escapeButton(), b->button(QMessageBox::Ok));
             QTest::keyClick(b, Qt::Key_Escape);
         },
         {QMessageBox::Ok, {}}},
        {"with a check box, the pair",
         checkbox,
         [](QMessageBox* b) {
             // The tick has to come first, since the click on No ends the box. The result then
             // carries both, No and true.
             b->checkBox()->click();
             b->button(QMessageBox::No)->click();
         },
         {QMessageBox::No, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registered before run_msg_box, which does not return until the box is closed. A failed
        // ASSERT inside the lambda leaves just the lambda, not the test.
        when_modal([act = c.act](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            act(box);
        });
        const MsgBoxResult r = run_msg_box(c.spec);
        EXPECT_EQ(r.button, c.expected.button);
        EXPECT_EQ(r.checked, c.expected.checked);
    }
}

TEST(MsgBox, RichTextMakesLinksClickable) {
    for (bool rich : {true, false}) {
        SCOPED_TRACE(rich ? "rich" : "plain");
        MsgBoxSpec spec;
        spec.text = "See <a href=\"https://example.org/\">the page</a>";
        spec.rich_text = rich;
        when_modal([rich](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->textFormat(), rich ? Qt::RichText : Qt::PlainText);
            // QMessageBox offers no accessor for its text label, so the label is found by the
            // object name Qt itself gives it.
            auto* label = box->findChild<QLabel*>("qt_msgbox_label");
            ASSERT_NE(label, nullptr);
            // Links react to the mouse in the rich case alone, while the text can be selected with
            // the mouse in both.
            EXPECT_EQ(bool(label->textInteractionFlags() & Qt::LinksAccessibleByMouse), rich);
            EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
            box->button(QMessageBox::Ok)->click();
        });
        // The spec names no buttons, so this also shows that a box without any gets Ok.
        EXPECT_EQ(run_msg_box(spec).button, QMessageBox::Ok);
    }
}

TEST(MsgBox, ParentDestroyedWhileOpenStillGivesTheResult) {
    // Allocated on the heap because the callback deletes it while the box is still open.
    auto* parent = new QWidget();
    parent->show();
    MsgBoxSpec spec;
    spec.parent = parent;
    spec.checkbox_text = "Remember";
    // The box is ticked and then loses its parent without a button being pressed. The call must
    // still return: -1 stands for no button, and the tick made before the deletion is kept.
    when_modal([parent](QWidget* w) {
        qobject_cast<QMessageBox*>(w)->checkBox()->click();
        delete parent;
    });
    // The capture starts before the box runs and is finished after it returns, so the warning
    // logged in between lands in the text searched below.
    zelvar::test::VerboseCapture capture;
    const MsgBoxResult r = run_msg_box(spec);
    const std::string log = capture.finish();
    EXPECT_EQ(r.button, -1);
    EXPECT_EQ(r.checked, true);
    EXPECT_NE(log.find("MsgBoxMixin WARNING: client code is killing the dialog box's parent "
                       "before function return:"),
              std::string::npos)
        << log;
}

// A dialog without a parent is its own top-level window, so boxes opened through it get it as
// their parent, and a question asked without a title takes the title "host".
class Host : public WindowModalDialog {
  public:
    Host() : WindowModalDialog(nullptr, "host") {}
};

TEST(MsgBox, QuestionIsTrueOnlyForYes) {
    ScriptedScope scripted;
    Host host;
    // Answers are used up in the order queued, one for each question below. The second argument of
    // the third is the state of the check box, which that question alone has.
    scripted.prompts.answer_box(QMessageBox::Yes);
    scripted.prompts.answer_box(QMessageBox::No);
    scripted.prompts.answer_box(QMessageBox::Yes, false);
    EXPECT_TRUE(host.question("Delete?").yes);
    EXPECT_FALSE(host.question("Delete?").yes);
    MsgBoxOptions o;
    o.checkbox_text = "Always";
    const QuestionResult pair = host.question("Delete?", nullptr, "Title", o);
    EXPECT_TRUE(pair.yes);
    EXPECT_EQ(pair.checked, false);

    // The front entry is the first question, asked with nothing but a text, so the values below
    // are the defaults. The default button is No, so that a stray Return does not confirm.
    // std::get also checks the form, as it throws when the variant holds another alternative.
    const MsgBoxSpec& spec = scripted.prompts.boxes.front();
    EXPECT_EQ(std::get<QMessageBox::StandardButtons>(spec.buttons),
              QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(std::get<QMessageBox::StandardButton>(spec.defaultButton), QMessageBox::No);
    EXPECT_EQ(std::get<QMessageBox::Icon>(spec.icon), QMessageBox::Question);
    // The parent defaults to the host's top-level window.
    EXPECT_EQ(spec.parent, &host);
}

// A box never goes up untitled, where the window manager would name it after the program: it
// takes its window's title when it has none of its own, on the real box and through a window's
// own operations alike.
TEST(MsgBox, EveryBoxCarriesATitle) {
    // The inner widget has no title of its own and lies inside the titled window, so a box given
    // it as parent has to look up to the window to find "Wallet one".
    QWidget titled;
    titled.setWindowTitle("Wallet one");
    auto* inner = new QWidget(&titled);
    QWidget untitled;
    // Read from the active network's parameters instead of being spelled out, so the expectation
    // follows whichever network the tests run on.
    const QString product = qstr(net().TITLE);
    struct Case {
        const char* what;
        QString title;
        QWidget* parent;
        QString shown;
    } cases[] = {
        {"its own", "Own", inner, "Own"},
        {"its window's", "", inner, "Wallet one"},
        {"an untitled window's: the product's", "", &untitled, product},
        {"no parent: the product's", "", nullptr, product},
    };
    for (const Case& c : cases) {
        MsgBoxSpec spec;
        spec.title = c.title;
        spec.parent = c.parent;
        // make_msg_box builds the box without running it, so no callback is needed to close it.
        // The test deletes each box itself, before the parent widgets go out of scope.
        const BuiltMsgBox built = make_msg_box(spec);
        EXPECT_EQ(built.box->windowTitle(), c.shown) << c.what;
        delete built.box;
    }

    ScriptedScope scripted;
    Host host;
    scripted.prompts.answer_box(QMessageBox::Yes);
    scripted.prompts.answer_box(QMessageBox::Ok);
    host.question("Delete?");
    host.show_message("Done.", nullptr, "Own title");
    ASSERT_EQ(scripted.prompts.boxes.size(), 2u);
    EXPECT_EQ(scripted.prompts.boxes[0].title, "host");
    EXPECT_EQ(scripted.prompts.boxes[1].title, "Own title");
}

// A warning and an error share the Warning icon and differ in their title alone. A title passed by
// the caller replaces the default, as the fifth box shows.
TEST(MsgBox, ShowOperationsGiveTheirIconAndDefaultTitle) {
    ScriptedScope scripted;
    Host host;
    for (int i = 0; i < 5; ++i)
        scripted.prompts.answer_box(QMessageBox::Ok);
    host.show_warning("w");
    host.show_error("e");
    host.show_critical("c");
    host.show_message("m");
    host.show_message("m", nullptr, "Own title");
    const auto& boxes = scripted.prompts.boxes;
    // The count is asserted, not just expected, because the loop below indexes boxes by position.
    ASSERT_EQ(boxes.size(), 5u);
    const std::vector<std::pair<QMessageBox::Icon, QString>> expected{
        {QMessageBox::Warning, "Warning"},
        {QMessageBox::Warning, "Error"},
        {QMessageBox::Critical, "Critical Error"},
        {QMessageBox::Information, "Information"},
        {QMessageBox::Information, "Own title"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::get<QMessageBox::Icon>(boxes[i].icon), expected[i].first) << i;
        EXPECT_EQ(boxes[i].title, expected[i].second) << i;
    }
}

TEST(MsgBox, TopLevelWindowIsTheInnermostVisibleModalChild) {
    Host host;
    host.show();
    auto* inner = new WindowModalDialog(&host, "inner");
    inner->show();
    // Nested deepest but not shown, so it must be passed over: the answer is inner, and once inner
    // is hidden too, the host itself.
    auto* hidden = new WindowModalDialog(inner, "hidden");
    (void)hidden;
    EXPECT_EQ(host.top_level_window(), inner);
    inner->hide();
    EXPECT_EQ(host.top_level_window(), &host);
}

TEST(ScriptedPrompts, RecordsAndAnswersTheBoxesOfAWidget) {
    ScriptedScope scripted;
    scripted.prompts.answer_box(QMessageBox::Ok);
    HelpButton help("What a fee rate is.");
    help.click();
    ASSERT_EQ(scripted.prompts.boxes.size(), 1u);
    EXPECT_EQ(scripted.prompts.boxes[0].title, "Help");
    EXPECT_EQ(scripted.prompts.boxes[0].text, "What a fee rate is.");
    // An empty queue shows that the click used up the answer prepared for it.
    EXPECT_TRUE(scripted.prompts.box_answers.empty());
}

TEST(ScriptedPrompts, AnUnexpectedBoxFailsWithItsText) {
    // Passes when the block raises exactly one non-fatal failure whose message contains the given
    // text. No answer is queued, so the click on the label causes that failure. The scope is
    // created inside the block, so what it reports until its end is intercepted as well.
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedScope scripted;
            HelpLabel label("Fee", "Paid to the miners.");
            QTest::mouseClick(&label, Qt::LeftButton);
        },
        "Paid to the miners.");
}

} // namespace
} // namespace zelvar::qt::test
