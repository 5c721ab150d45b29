// The keyboard of the shared controls: Enter and Escape of a dialog or a page that asks for a
// decision, and buttons reached with Tab, which show it and take Enter as they take Space.
#include "qml_scene.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

using app_testing::QmlScene;

namespace {

// A dialog of three fields (the third hidden), a text area and a second page beneath it.
const QByteArray kDialog = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
Rectangle {
    id: scene
    color: Theme.background
    property int accepts: 0
    property int rejects: 0
    property bool acceptEnabled: true
    property bool withArea: false
    property bool goneShown: true
    function open() { dialog.open() }
    AppDialog {
        id: dialog
        objectName: "dialog"
        closePolicy: Popup.NoAutoClose
        acceptButton: accept
        rejectButton: reject
        contentItem: ColumnLayout {
            AppTextField { objectName: "first"; Layout.fillWidth: true }
            AppTextField { objectName: "second"; Layout.fillWidth: true }
            AppTextField { objectName: "hidden"; Layout.fillWidth: true; visible: false }
            AppTextArea { objectName: "area"; Layout.fillWidth: true; visible: scene.withArea }
            TextButton { objectName: "gone"; text: "Повторить"; visible: scene.goneShown }
        }
        footer: DialogButtons {
            TextButton {
                id: reject
                objectName: "reject"
                text: "Отмена"
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: scene.rejects++
            }
            FilledButton {
                id: accept
                objectName: "accept"
                text: "Сохранить"
                enabled: scene.acceptEnabled
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: scene.accepts++
            }
        }
    }
}
)";

QQuickItem *focused(QmlScene &scene)
{
    return scene.window().activeFocusItem();
}

QString nameOf(QQuickItem *item)
{
    return item ? item->objectName() : QStringLiteral("<none>");
}

// A button of each shared kind, the countdown's already run out.
const QByteArray kButtons = R"(
import QtQuick
import Vesk.Presentation
Rectangle {
    id: scene
    color: Theme.background
    property bool dark: false
    onDarkChanged: Theme.dark = dark
    property var clicks: ({})
    function count(name) { const c = scene.clicks; c[name] = (c[name] || 0) + 1; scene.clicks = c }
    Column {
        x: 24; y: 24; spacing: 16
        FilledButton { objectName: "filled"; text: "Подтвердить"; onClicked: scene.count(objectName) }
        TonalButton { objectName: "tonal"; text: "Не сейчас"; onClicked: scene.count(objectName) }
        OutlinedButton { objectName: "outlined"; text: "Начать заново"; onClicked: scene.count(objectName) }
        TextButton { objectName: "text"; text: "Отмена"; onClicked: scene.count(objectName) }
        CountdownConfirmButton {
            objectName: "countdown"; label: "Отозвать"; remaining: 0
            onConfirmed: scene.count(objectName)
        }
        RoundIconButton { objectName: "round"; text: "+"; onClicked: scene.count(objectName) }
        AppToolButton { objectName: "tool"; text: "\u{2190}"; onClicked: scene.count(objectName) }
    }
}
)";

} // namespace

// Enter walks the fields shown and presses the dialog's button from the last one; a focused
// button takes Enter itself, but one that hid while it held the keyboard (a call's hang-up under
// its ended screen) leaves Enter to the dialog's; Escape presses the dialog's other button; a
// field of several lines keeps Enter for its line breaks; a button that cannot be pressed is not.
TEST(DialogKeys, EnterWalksTheFieldsThenPressesTheButtonAndEscapePressesTheOther)
{
    const struct
    {
        const char *why;
        const char *start; // the item given the keyboard first; none: the dialog's own choice
        bool acceptEnabled;
        bool withArea;
        bool hideStart; // the start hides once it holds the keyboard
        std::vector<Qt::Key> keys;
        const char *endsIn;
        int accepts;
        int rejects;
    } cases[] = {
        {"Enter in the first field goes on to the next", nullptr, true, false, false,
            {Qt::Key_Return}, "second", 0, 0},
        {"Enter in the last field shown saves", nullptr, true, false, false,
            {Qt::Key_Return, Qt::Key_Enter}, "second", 1, 0},
        {"Escape presses the other button", "second", true, false, false, {Qt::Key_Escape},
            "second", 0, 1},
        {"a focused button takes Enter itself", "reject", true, false, false, {Qt::Key_Return},
            "reject", 0, 1},
        {"a hidden button that holds the keyboard leaves Enter to the dialog's", "gone", true,
            false, true, {Qt::Key_Return}, "gone", 1, 0},
        {"a disabled button is not pressed", "second", false, false, false, {Qt::Key_Return},
            "second", 0, 0},
        {"a field of several lines keeps Enter", "area", true, true, false, {Qt::Key_Return},
            "area", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QmlScene scene(kDialog, {480, 600});
        scene.window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
        scene.root()->setProperty("acceptEnabled", c.acceptEnabled);
        scene.root()->setProperty("withArea", c.withArea);
        QMetaObject::invokeMethod(scene.root(), "open");
        auto *dialog = scene.root()->findChild<QObject *>("dialog");
        ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
        // The keyboard starts in the first field.
        EXPECT_EQ(nameOf(focused(scene)), QStringLiteral("first"));
        if (c.start) {
            scene.item(c.start)->forceActiveFocus(Qt::TabFocusReason);
            scene.settleLayout();
        }
        if (c.hideStart) {
            scene.root()->setProperty("goneShown", false);
            scene.settleLayout();
        }
        for (const Qt::Key key : c.keys)
            scene.press(key);
        EXPECT_EQ(nameOf(focused(scene)), QString::fromLatin1(c.endsIn));
        EXPECT_EQ(scene.root()->property("accepts").toInt(), c.accepts);
        EXPECT_EQ(scene.root()->property("rejects").toInt(), c.rejects);
        if (c.withArea) {
            EXPECT_EQ(scene.item("area")->property("lineCount").toInt(), 2);
        }
    }
}

// Reached with Tab, every kind of button, the round and tool buttons of a symbol too, draws its
// focus ring, in both brightnesses, and takes Enter, the keypad's Enter and Space alike.
TEST(AppButton, AFocusedButtonShowsItAndTakesEnterAsWellAsSpace)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QmlScene scene(kButtons, {320, 480});
        scene.root()->setProperty("dark", dark);
        scene.window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
        for (const char *name :
            {"filled", "tonal", "outlined", "text", "countdown", "round", "tool"}) {
            SCOPED_TRACE(name);
            auto *button = scene.item(name);
            ASSERT_TRUE(button);
            auto *ring = button->findChild<QQuickItem *>("focusRing");
            ASSERT_TRUE(ring);
            EXPECT_FALSE(ring->isVisible());
            button->forceActiveFocus(Qt::TabFocusReason);
            scene.settleLayout();
            EXPECT_TRUE(ring->isVisible());
            for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
                scene.press(key);
            const auto clicks = scene.root()->property("clicks").toMap();
            EXPECT_EQ(clicks.value(QString::fromLatin1(name)).toInt(), 3);
            if (std::string_view(name) == "filled")
                scene.screenshot(QStringLiteral("focused_button_") + (dark ? "dark" : "light"));
        }
    }
}

namespace {

// A field of several lines between a one-line field and a tick box, and the screen's button.
const QByteArray kArea = R"(
import QtQuick
import Vesk.Presentation
Rectangle {
    id: scene
    color: Theme.background
    property int presses: 0
    property bool mainEnabled: true
    property bool dark: false
    onDarkChanged: Theme.dark = dark
    Component.onCompleted: Theme.textScale = 1.3
    Column {
        x: 24; y: 24; width: 300; spacing: 16
        AppTextField { objectName: "field"; width: parent.width }
        AppTextArea { objectName: "area"; width: parent.width; mainButton: main }
        AppCheckBox { objectName: "box"; width: parent.width; text: "Я принимаю условия" }
        FilledButton {
            id: main
            objectName: "main"
            text: "Отправить"
            enabled: scene.mainEnabled
            onClicked: scene.presses++
        }
    }
}
)";

} // namespace

// In a field of several lines Enter makes a new line, Tab and Shift+Tab move on instead of typing
// a tab, and Ctrl+Enter presses the screen's main button, only while it can be pressed; the tick
// box reached with Tab draws its ring.
TEST(AppTextArea, TabMovesOnAndCtrlEnterPressesTheMainButton)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QmlScene scene(kArea, {360, 360});
        scene.root()->setProperty("dark", dark);
        scene.window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
        auto *area = scene.item("area");
        ASSERT_TRUE(area);
        scene.type(area, QStringLiteral("привет"));
        scene.press(Qt::Key_Return);
        scene.keys(QStringLiteral("мир"));
        EXPECT_EQ(area->property("text").toString(), QStringLiteral("привет\nмир"));
        EXPECT_EQ(scene.root()->property("presses").toInt(), 0);

        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            QTest::keyClick(&scene.window(), key, Qt::ControlModifier);
            scene.settleLayout();
        }
        EXPECT_EQ(scene.root()->property("presses").toInt(), 2);
        scene.root()->setProperty("mainEnabled", false);
        QTest::keyClick(&scene.window(), Qt::Key_Return, Qt::ControlModifier);
        scene.settleLayout();
        EXPECT_EQ(scene.root()->property("presses").toInt(), 2) << "a disabled button";
        EXPECT_EQ(area->property("text").toString(), QStringLiteral("привет\nмир"));

        auto *ring = scene.item("box")->findChild<QQuickItem *>("focusRing");
        ASSERT_TRUE(ring);
        EXPECT_FALSE(ring->isVisible());
        scene.press(Qt::Key_Tab);
        EXPECT_EQ(nameOf(focused(scene)), QStringLiteral("box"));
        EXPECT_TRUE(ring->isVisible());
        scene.screenshot(QStringLiteral("focused_tick_box_largest_") + (dark ? "dark" : "light"));
        QTest::keyClick(&scene.window(), Qt::Key_Backtab, Qt::ShiftModifier);
        scene.settleLayout();
        EXPECT_EQ(nameOf(focused(scene)), QStringLiteral("area"));
        QTest::keyClick(&scene.window(), Qt::Key_Backtab, Qt::ShiftModifier);
        scene.settleLayout();
        EXPECT_EQ(nameOf(focused(scene)), QStringLiteral("field"));
        EXPECT_FALSE(area->property("text").toString().contains(QLatin1Char('\t')));
    }
}

namespace {

// A switch with a text before it and a bare one, as a settings row holds it.
const QByteArray kSwitches = R"(
import QtQuick
import Vesk.Presentation
Rectangle {
    id: scene
    color: Theme.background
    property bool dark: false
    onDarkChanged: Theme.dark = dark
    Column {
        x: 24; y: 24; width: 280; spacing: 16
        AppTextField { objectName: "field"; width: parent.width }
        AppSwitch { objectName: "worded"; width: parent.width; text: "Видео в звонках" }
        AppSwitch { objectName: "bare" }
    }
}
)";

} // namespace

// A switch reached with Tab draws its ring, in both brightnesses, and Space flips it; one
// clicked with the pointer takes the keyboard with no ring.
TEST(AppSwitch, TabShowsItsRingAndSpaceFlipsIt)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QmlScene scene(kSwitches, {340, 240});
        scene.root()->setProperty("dark", dark);
        scene.window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
        scene.click(scene.item("field"));
        for (const char *name : {"worded", "bare"}) {
            SCOPED_TRACE(name);
            auto *toggle = scene.item(name);
            ASSERT_TRUE(toggle);
            auto *ring = toggle->findChild<QQuickItem *>("focusRing");
            ASSERT_TRUE(ring);
            EXPECT_FALSE(ring->isVisible());
            scene.press(Qt::Key_Tab);
            ASSERT_EQ(nameOf(focused(scene)), QLatin1String(name));
            EXPECT_TRUE(ring->isVisible());
            scene.press(Qt::Key_Space);
            EXPECT_TRUE(toggle->property("checked").toBool());
            if (std::string_view(name) == "bare")
                scene.screenshot(QStringLiteral("focused_switch_") + (dark ? "dark" : "light"));
        }
        auto *worded = scene.item("worded");
        scene.click(worded);
        EXPECT_TRUE(worded->hasActiveFocus());
        EXPECT_FALSE(worded->property("checked").toBool());
        EXPECT_FALSE(worded->findChild<QQuickItem *>("focusRing")->isVisible());
    }
}

namespace {

// Two buttons that open one dialog, a field beside them, and the dialog's ways out.
const QByteArray kOpener = R"(
import QtQuick
import QtQuick.Controls
import Vesk.Presentation
Rectangle {
    id: scene
    color: Theme.background
    Column {
        x: 24; y: 24; spacing: 16
        FilledButton { objectName: "first"; text: "Открыть"; onClicked: dialog.open() }
        OutlinedButton { objectName: "second"; text: "Открыть"; onClicked: dialog.open() }
        AppTextField { id: field; objectName: "field"; width: 200 }
    }
    AppDialog {
        id: dialog
        objectName: "dialog"
        title: "Вопрос"
        closePolicy: Popup.CloseOnEscape
        footer: DialogButtons {
            TextButton {
                objectName: "cancel"
                text: "Отмена"
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: dialog.close()
            }
            FilledButton {
                objectName: "elsewhere"
                text: "В поле"
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: { field.forceActiveFocus(); dialog.close() }
            }
        }
    }
}
)";

} // namespace

// A dialog closed in any way gives the keyboard back to what opened it, ringed again when Tab had
// brought it there; unless the dialog sent the keyboard somewhere on purpose.
TEST(AppDialog, ClosedItGivesTheKeyboardBackToWhatOpenedIt)
{
    const struct
    {
        const char *way;
        const char *opener;
        Qt::FocusReason reason;
        const char *endsIn;
    } cases[] = {
        {"escape", "first", Qt::TabFocusReason, "first"},
        {"escape", "second", Qt::MouseFocusReason, "second"},
        {"cancel", "second", Qt::TabFocusReason, "second"},
        {"elsewhere", "first", Qt::TabFocusReason, "field"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.way) + " from " + c.opener);
        QmlScene scene(kOpener, {420, 420});
        scene.window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
        auto *dialog = scene.root()->findChild<QObject *>(QStringLiteral("dialog"));
        auto *opener = scene.item(c.opener);
        opener->forceActiveFocus(c.reason);
        scene.press(Qt::Key_Return);
        ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
        EXPECT_NE(focused(scene), opener);
        if (std::string_view(c.way) == "escape")
            scene.press(Qt::Key_Escape);
        else
            scene.click(scene.item(c.way));
        ASSERT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
        scene.settleLayout();
        EXPECT_EQ(nameOf(focused(scene)), QString::fromLatin1(c.endsIn));
        auto *ring = opener->findChild<QQuickItem *>(QStringLiteral("focusRing"));
        EXPECT_EQ(ring->isVisible(),
            std::string_view(c.endsIn) == c.opener && c.reason == Qt::TabFocusReason);
    }
}

namespace {

// A bar of tabs and a choice of two.
const QByteArray kChoices = R"(
import QtQuick
import QtQuick.Controls
import Vesk.Presentation
Rectangle {
    color: Theme.background
    Column {
        x: 24; y: 24; width: 300; spacing: 16
        TabBar {
            id: tabs
            objectName: "tabs"
            width: parent.width
            AppTabButton { objectName: "tabA"; text: "Входящие" }
            AppTabButton { objectName: "tabB"; text: "Исходящие" }
        }
        AppRadioButton { objectName: "radioA"; text: "Микрофон 1"; checked: true }
        AppRadioButton { objectName: "radioB"; text: "Микрофон 2" }
    }
}
)";

} // namespace

// A tab and a choice reached with Tab draw the focus ring; Enter chooses a tab as Space does.
TEST(AppTabButton, TabsAndChoicesShowTheirRingAndATabTakesEnter)
{
    QmlScene scene(kChoices, {360, 300});
    scene.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
    for (const char *name : {"tabA", "tabB", "radioA", "radioB"}) {
        SCOPED_TRACE(name);
        auto *item = scene.item(name);
        ASSERT_TRUE(item);
        auto *ring = item->findChild<QQuickItem *>(QStringLiteral("focusRing"));
        ASSERT_TRUE(ring) << "no ring at all";
        EXPECT_FALSE(ring->isVisible());
        item->forceActiveFocus(Qt::TabFocusReason);
        scene.settleLayout();
        EXPECT_TRUE(ring->isVisible());
        if (std::string_view(name) == "tabB")
            scene.screenshot(QStringLiteral("focused_tab"));
    }
    auto *bar = scene.item("tabs");
    scene.item("tabB")->forceActiveFocus(Qt::TabFocusReason);
    scene.press(Qt::Key_Return);
    EXPECT_EQ(bar->property("currentIndex").toInt(), 1);
    scene.item("tabA")->forceActiveFocus(Qt::TabFocusReason);
    scene.press(Qt::Key_Enter);
    EXPECT_EQ(bar->property("currentIndex").toInt(), 0);
}
