// Where the keyboard goes once no call covers the window: back to the field that had it, never to
// an item of a call's own layer, to the window around the layers or to a button; and a call's item
// that had it while nothing covered the window hands it back when it hides.
#include "qml_scene.h"
#include "settle.h"

#include <QQuickItem>
#include <gtest/gtest.h>

namespace calls::test {
namespace {

const char kScene[] = R"(
import QtQuick
import Vesk.Presentation
import App.Calls
Item {
    property bool covered: false
    KeyboardReturn { covered: parent.covered; layers: [layer] }
    AppTextField { objectName: "field"; width: 200 }
    FilledButton { objectName: "pageButton"; y: 50; text: "Позвонить" }
    Item {
        id: layer
        y: 100
        width: 200
        height: 60
        FilledButton { objectName: "layerButton"; text: "Отклонить" }
    }
}
)";

struct Window
{
    Window()
        : s(kScene, {320, 240})
    {
        if (!s.root())
            return;
        s.window().requestActivate();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&s.window()));
        field = s.item("field");
        field->forceActiveFocus();
    }
    // A call shows and goes; true when the field has the keyboard again.
    bool call()
    {
        s.root()->setProperty("covered", true);
        s.settleLayout();
        s.root()->setProperty("covered", false);
        return QTest::qWaitFor([&] { return field->hasActiveFocus(); }, 1000);
    }
    app_testing::QmlScene s;
    QQuickItem *field = nullptr;
};

// The keyboard goes back after a call to where it was, never to an item of a call's own layer
// that took it while nothing covered the window (a banner's button reached with Tab, a screen
// between two of one call's), nor to the window around the layers.
TEST(KeyboardReturn, NothingOfACallsLayerIsAPlaceToGoBackTo)
{
    Window w;
    ASSERT_TRUE(w.s.root());
    auto *button = w.s.item("layerButton");
    button->forceActiveFocus(Qt::TabFocusReason);
    button->setVisible(false);
    w.s.settleLayout();
    EXPECT_TRUE(w.call()) << "after the layer's button had the keyboard";
    button->setVisible(true);
    button->forceActiveFocus(Qt::TabFocusReason);
    w.s.window().contentItem()->forceActiveFocus();
    EXPECT_TRUE(w.call()) << "after the window itself had it";
}

// A button is no place to type: the chat's call button pressed with Enter after Tab had placed
// the call, and the keys went to it after that call and every later one.
TEST(KeyboardReturn, AButtonIsNoPlaceToGoBackToHoweverItTookTheKeyboard)
{
    const struct
    {
        const char *how;
        Qt::FocusReason reason;
    } cases[] = {
        {"clicked", Qt::MouseFocusReason},
        {"reached with Tab", Qt::TabFocusReason},
        {"reached with Shift+Tab", Qt::BacktabFocusReason},
        {"given it by the screen", Qt::OtherFocusReason},
    };
    Window w;
    ASSERT_TRUE(w.s.root());
    auto *button = w.s.item("pageButton");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        button->forceActiveFocus(c.reason);
        ASSERT_TRUE(button->hasActiveFocus());
        EXPECT_TRUE(w.call()) << "after the first call";
        EXPECT_TRUE(w.call()) << "after a later call";
    }
}

// The ringing banner leaves the window uncovered: its decline reached with Tab keeps the keyboard
// once the banner hides, and no call ends to give it back.
TEST(KeyboardReturn, ACallsItemThatHidesWithTheKeyboardGivesItBack)
{
    Window w;
    ASSERT_TRUE(w.s.root());
    auto *button = w.s.item("layerButton");
    button->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasActiveFocus());
    button->setVisible(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.field->hasActiveFocus(); }, 1000));
    EXPECT_TRUE(w.call()) << "and after the next call";
}

} // namespace
} // namespace calls::test
