// Popups, the fixed-aspect layout, colour blending, picture effects and port validators.

#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "tests/zelvar_gui/qt/fixtures/gui_test_support.h"
#include "zelvar_gui/qt/core/color_lerp.h"
#include "zelvar_gui/qt/network/port_validator.h"
#include "zelvar_gui/qt/toolkit/aspect_ratio.h"
#include "zelvar_gui/qt/toolkit/color_scheme.h"
#include "zelvar_gui/qt/toolkit/image_effect.h"
#include "zelvar_gui/qt/toolkit/popup_widget.h"

namespace zelvar::qt::test {
namespace {

// Checks geometry, colour and validator results by direct calls, and popup behaviour on real
// widgets with the event loop running. The popup tests share one pattern: Target supplies an
// active window, ShowPopupLabel puts up a popup registered under a name, and named_popup finds it
// again. The window must be active at each show, or the call is refused. Popups are deleted later
// than they are hidden or killed, so tests watch them through QPointer and wait for it to become
// null. Popups without a timeout are killed by name or hidden by moving the window.
TEST(FixedAspectRatioLayout, PlacesTheChildAtItsRatio) {
    struct Case {
        const char* name;
        double ratio;
        QMargins margins;
        Qt::Alignment alignment;
        QRect expected;
    };
    // All rows place a child in 400 x 300. Ratio 1 is limited by the height, giving 300 x 300 at x
    // = (400 - 300) / 2 = 50; ratio 2 by the width, giving 400 x 200 at y = 50. Margins of 10
    // leave 380 x 280, so the square is 280 wide at x = 10 + (380 - 280) / 2 = 60, or at 400 - 10
    // - 280 = 110 when right-aligned.
    const std::vector<Case> cases{
        {"ratio 1, centred", 1.0, {}, {}, {50, 0, 300, 300}},
        {"ratio 2, centred", 2.0, {}, {}, {0, 50, 400, 200}},
        {"left-aligned", 1.0, {}, Qt::AlignLeft, {0, 0, 300, 300}},
        {"right-aligned", 1.0, {}, Qt::AlignRight, {100, 0, 300, 300}},
        {"bottom-aligned", 2.0, {}, Qt::AlignBottom, {0, 100, 400, 200}},
        {"top-aligned", 2.0, {}, Qt::AlignTop, {0, 0, 400, 200}},
        {"margins", 1.0, {10, 10, 10, 10}, {}, {60, 10, 280, 280}},
        {"right-aligned in margins", 1.0, {10, 10, 10, 10}, Qt::AlignRight, {110, 10, 280, 280}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget parent;
        auto* layout = new FixedAspectRatioLayout(&parent, c.ratio);
        layout->setContentsMargins(c.margins);
        auto* child = new QWidget();
        layout->addWidget(child);
        // The alignment can be set only once the child is in the layout, and it must be set before
        // setGeometry, which does the placing.
        layout->setAlignment(child, c.alignment);
        layout->setGeometry(QRect(0, 0, 400, 300));
        EXPECT_EQ(child->geometry(), c.expected);
        EXPECT_EQ(layout->expandingDirections(), Qt::Horizontal | Qt::Vertical);
    }
}

TEST(FixedAspectRatioLayout, SizesAreTheLargestChildsPlusMargins) {
    QWidget parent;
    auto* layout = new FixedAspectRatioLayout(&parent);
    EXPECT_EQ(layout->count(), 0);
    layout->setGeometry(QRect(0, 0, 10, 10)); // nothing to place
    layout->setContentsMargins(1, 2, 3, 4);
    auto* a = new QWidget();
    a->setMinimumSize(30, 10);
    auto* b = new QWidget();
    b->setMinimumSize(10, 40);
    layout->addWidget(a);
    layout->addWidget(b);
    // Width and height come from different children: 30 + 1 + 3 = 34 from a, and 40 + 2 + 4 = 46
    // from b.
    EXPECT_EQ(layout->minimumSize(), QSize(34, 46));
    // takeAt hands the layout item to the caller, who must delete it. The widget itself remains a
    // child of parent and is destroyed with it.
    delete layout->takeAt(0);
    EXPECT_EQ(layout->count(), 1);
}

TEST(FixedAspectRatioSvgWidget, KeepsThePicturesAspect) {
    FixedAspectRatioSvgWidget svg(200, ":icons/zelvar.svg");
    EXPECT_EQ(svg.sizeHint(), QSize(200, 200));
}

TEST(QColorLerp, ClampsTAndBlendsEachChannel) {
    const QColor a(0, 100, 200, 255), b(100, 201, 0, 155);
    EXPECT_EQ(QColorLerp(a, b, -0.5), a);
    EXPECT_EQ(QColorLerp(a, b, 0), a);
    // Alpha is blended like the colours: (255 + 155) / 2 = 205. Green lies at 150.5 and the
    // expected 150 shows that the half is not rounded up.
    EXPECT_EQ(QColorLerp(a, b, 0.5), QColor(50, 150, 100, 205));
    EXPECT_EQ(QColorLerp(a, b, 1.5), b);
}

TEST(ImageGraphicsEffect, GivesANewPictureOfTheSameSize) {
    auto* fade = new QGraphicsOpacityEffect();
    fade->setOpacity(0.5);
    ImageGraphicsEffect effect(nullptr, fade);
    QImage white(8, 6, QImage::Format_ARGB32);
    white.fill(Qt::white);
    // The second round shows that one effect object can be applied again after its first picture.
    for (int round = 0; round < 2; ++round) {
        const QImage out = effect.apply(white);
        EXPECT_EQ(out.size(), white.size());
        EXPECT_EQ(out.format(), QImage::Format_ARGB32_Premultiplied);
        const int alpha = out.pixelColor(4, 3).alpha();
        // Half of 255 is about 127; the wide range leaves room for rounding while still ruling out
        // an untouched or an empty picture.
        EXPECT_GT(alpha, 100) << "round " << round;
        EXPECT_LT(alpha, 160) << "round " << round;
    }
    EXPECT_EQ(white.pixelColor(4, 3), QColor(Qt::white));
}

TEST(PortValidator, MarksAndRefusesPorts) {
    struct Case {
        const char* input;
        bool user;
        bool accept_zero;
        QValidator::State state;
    };
    // Intermediate lets the text stay in the field, so 80 can still grow into 8080, while Invalid
    // makes QLineEdit refuse the edit. Accepting zero admits 0 for a user port even though 80 is
    // not acceptable there.
    const std::vector<Case> cases{
        {"80", true, false, QValidator::Intermediate},
        {"8080", true, false, QValidator::Acceptable},
        {"80", false, false, QValidator::Acceptable},
        {"0", true, false, QValidator::Intermediate},
        {"0", true, true, QValidator::Acceptable},
        {"0", false, true, QValidator::Acceptable},
        {"65535", true, false, QValidator::Acceptable},
        {"65536", true, false, QValidator::Intermediate},
        {"700000", true, false, QValidator::Invalid},
        {"abc", false, false, QValidator::Invalid},
    };
    // QSignalSpy can record an argument only if its type is registered, so this comes before the
    // first spy.
    qRegisterMetaType<QValidator::State>();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + (c.user ? " user" : "") +
                     (c.accept_zero ? " zero" : ""));
        QLineEdit field;
        PortValidator* v = c.user ? new UserPortValidator(&field, c.accept_zero)
                                  : new PortValidator(&field, 1, c.accept_zero);
        QSignalSpy spy(v, &PortValidator::stateChanged);
        // Gives the field a style to lose: an acceptable port must clear the sheet, and without
        // this line it would be empty from the start.
        field.setStyleSheet("QLineEdit { color: blue }");
        QString input = c.input;
        int pos = 0;
        EXPECT_EQ(v->validate(input, pos), c.state);
        // Stops the test here if there was no signal, since the next line reads the first record.
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy[0][0].value<QValidator::State>(), c.state);
        EXPECT_EQ(field.styleSheet(), c.state == QValidator::Acceptable
                                          ? QString()
                                          : QString("QLineEdit { border: 1px solid red }"));
    }
}

// A window with a button, shown and active.
struct Target {
    // Declared before button, which is created as its child and is therefore deleted by it.
    QWidget window;
    QPushButton* button;
    Target() : button(new QPushButton("Go", &window)) {
        window.resize(300, 200);
        window.show();
        activate();
    }
    // The offscreen platform activates a popup as it shows; a window system honours its
    // show-without-activating flag.
    void activate() {
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
};

TEST(ShowPopupLabel, NothingForATargetInAnInactiveWindow) {
    Target shown;
    ASSERT_TRUE(ShowPopupLabel("first", shown.button, 0, {}));
    QPointer<PopupLabel> first = named_popup();
    // This window is never shown, so it cannot be active and the call for its button must fail
    // without disturbing the first popup.
    QWidget other;
    auto* button = new QPushButton("x", &other);
    EXPECT_FALSE(ShowPopupLabel("second", button, 0, {}));
    EXPECT_EQ(named_popup(), first.data());
    KillPopupLabel();
    // The name is free at once, but the object itself goes away only when events are processed,
    // hence the wait below.
    EXPECT_EQ(named_popup(), nullptr);
    EXPECT_TRUE(wait_until([&] { return first.isNull(); }));
}

TEST(ShowPopupLabel, ASecondPopupOfOneNameRemovesTheFirst) {
    Target target;
    ASSERT_TRUE(ShowPopupLabel("first", target.button, 0, {}));
    QPointer<PopupLabel> first = named_popup();
    ASSERT_TRUE(first);
    ShowPopupOptions other_name;
    other_name.name = "Other";
    // The activate() call that follows would otherwise hide this popup before the test can show
    // that it outlives a change under the default name.
    other_name.activation_hides = false;
    target.activate();
    ASSERT_TRUE(ShowPopupLabel("kept", target.button, 0, other_name));
    // The popup just shown may have taken the activation, and a target in an inactive window gets
    // none.
    target.activate();
    ASSERT_TRUE(ShowPopupLabel("second", target.button, 0, {}));
    QPointer<PopupLabel> second = named_popup();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->label()->text(), "second");
    EXPECT_TRUE(wait_until([&] { return first.isNull(); }));
    EXPECT_TRUE(named_popup("Other"));
    KillPopupLabel("Other");
    KillPopupLabel();
}

TEST(ShowPopupLabel, ATimedPopupShowsHidesAndDeletesItself) {
    Target target;
    ShowPopupOptions o;
    // The side names where the pointer sits on the popup, so a pointer on the left puts the popup
    // to the right of the button.
    o.pointer_position = PopupWidget::LeftSide;
    ASSERT_TRUE(ShowPopupLabel("Update available", target.button, 300, o));
    QPointer<PopupLabel> popup = named_popup();
    ASSERT_TRUE(popup);
    QSignalSpy hidden(popup.data(), &PopupWidget::didHide);
    EXPECT_TRUE(popup->isVisible());
    // Right of the button, centred on it.
    const QPoint b = target.button->mapToGlobal(QPoint(0, 0));
    // The two heights are halved separately in integers: a popup of 40 at a button of 25 is offset
    // by -20 + 12 = -8, whereas halving the difference would give -7.
    EXPECT_EQ(popup->pos(), QPoint(b.x() + target.button->width(),
                                   b.y() - popup->height() / 2 + target.button->height() / 2));
    EXPECT_TRUE(hidden.wait(3000));
    EXPECT_TRUE(wait_until([&] { return popup.isNull(); }));
    EXPECT_EQ(named_popup(), nullptr);
}

TEST(ShowPopupLabel, MovingTheParentHidesIt) {
    Target target;
    ASSERT_TRUE(ShowPopupLabel("tip", target.button, 0, {}));
    QPointer<PopupLabel> popup = named_popup();
    QSignalSpy hidden(popup.data(), &PopupWidget::didHide);
    QTest::qWait(250); // the fade-in ends
    // The button keeps its place inside the window, so the popup has to react to the window's own
    // move. The offset makes sure that the position really changes.
    target.window.move(target.window.pos() + QPoint(40, 30));
    EXPECT_TRUE(hidden.wait(3000));
    EXPECT_TRUE(wait_until([&] { return popup.isNull(); }));
}

TEST(PopupWidget, ClicksAreSignalled) {
    PopupOptions o;
    // The popup lives on the stack, so it must not delete itself when it hides.
    o.delete_on_hide = false;
    PopupLabel popup("x", nullptr, Qt::AlignCenter, std::nullopt, o);
    QSignalSpy left(&popup, &PopupWidget::onClick), right(&popup, &PopupWidget::onRightClick);
    // A press without a release is enough for the signal, and each button raises its own signal
    // only.
    QTest::mousePress(&popup, Qt::LeftButton);
    QTest::mousePress(&popup, Qt::RightButton);
    EXPECT_EQ(left.count(), 1);
    EXPECT_EQ(right.count(), 1);
}

} // namespace
} // namespace zelvar::qt::test
