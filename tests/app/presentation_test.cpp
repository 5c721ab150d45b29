#include "qml_scene.h"

#include <QColor>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

using app_testing::QmlScene;

namespace {

QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
}

const QByteArray kConfirmation = R"(
import QtQuick
import QtQuick.Layouts
import Vesk.Presentation
Rectangle {
    color: Theme.surface
    property int confirmations: 0
    property bool open: true
    ColumnLayout {
        anchors.fill: parent; anchors.margins: 24; spacing: 16
        IrreversibleWarning { objectName: "warning"; Layout.fillWidth: true }
        Loader {
            objectName: "dialog"
            active: parent.parent.open
            Layout.fillWidth: true
            sourceComponent: CountdownConfirmButton {
                objectName: "confirm"
                label: "Выйти и удалить данные"
                tickInterval: 20
                onConfirmed: confirmations += 1
            }
        }
    }
}
)";

const QByteArray kPills = R"(
import QtQuick
import Vesk.Presentation
Rectangle {
    color: Theme.surface
    Column {
        x: 24; y: 24; spacing: 16
        FilledButton { objectName: "filled"; text: "Отправить запрос" }
        CountdownConfirmButton { objectName: "countdown"; label: "Выйти и удалить данные" }
    }
}
)";

} // namespace

// The text of a pill stands clear of its round ends, whole.
TEST(PillButtons, KeepTheirTextClearOfTheRoundEnds)
{
    QmlScene scene(kPills);
    for (const char *name : {"filled", "countdown"}) {
        SCOPED_TRACE(name);
        auto *button = scene.item(name);
        ASSERT_TRUE(button);
        auto *text = button->property("contentItem").value<QQuickItem *>();
        ASSERT_TRUE(text);
        const qreal end = button->height() / 2 - 4; // the radius is half the height
        EXPECT_GE(text->x(), end);
        EXPECT_LE(text->x() + text->width(), button->width() - end);
        EXPECT_LE(text->implicitWidth(), text->width() + 0.5) << "shown whole";
    }
    scene.screenshot("pill_buttons");
}

TEST(CountdownConfirmButton, UnlocksOnlyAfterItsCountdownAndRestartsWhenShownAgain)
{
    QmlScene scene(kConfirmation);
    auto *button = scene.item("confirm");
    ASSERT_TRUE(button);
    EXPECT_EQ(textOf(button), QStringLiteral("Выйти и удалить данные · 10 с"));
    EXPECT_FALSE(button->isEnabled());
    scene.screenshot("countdown_confirm_start");

    // Pressed by mouse and by keyboard while counting: nothing happens.
    scene.click(button);
    button->forceActiveFocus();
    QTest::keyClick(button->window(), Qt::Key_Space);
    EXPECT_EQ(scene.root()->property("confirmations").toInt(), 0);

    ASSERT_TRUE(spinUntil([&] { return button->property("remaining").toInt() == 7; }));
    EXPECT_EQ(textOf(button), QStringLiteral("Выйти и удалить данные · 7 с"));

    // Closed part-way and opened again: a new countdown from 10.
    scene.root()->setProperty("open", false);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the old one is gone
    ASSERT_FALSE(scene.item("confirm"));
    scene.root()->setProperty("open", true);
    button = scene.item("confirm");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->property("remaining").toInt(), 10);

    ASSERT_TRUE(spinUntil([&] { return button->isEnabled(); }));
    EXPECT_EQ(textOf(button), QStringLiteral("Выйти и удалить данные"));
    scene.screenshot("countdown_confirm_ready");
    scene.click(button);
    EXPECT_EQ(scene.root()->property("confirmations").toInt(), 1);
    EXPECT_EQ(button->property("remaining").toInt(), 0); // it never restarts within one showing
}

TEST(IrreversibleWarning, SaysTheActionCannotBeUndone)
{
    QmlScene scene(kConfirmation);
    EXPECT_EQ(
        textOf(scene.item("irreversibleText")), QStringLiteral("Это действие нельзя отменить."));
    // Drawn in the theme's colour for text on the error container, not the default black.
    EXPECT_EQ(scene.item("irreversibleText")->property("color").value<QColor>(),
        QColor(QStringLiteral("#410002")));
}

TEST(EmptyState, ShowsOnlyWhatItIsGiven)
{
    const struct
    {
        const char *why;
        QByteArray members;
        bool message;
        bool action;
    } cases[] = {
        {"title only", "", false, false},
        {"with message", "message: \"Напишите первым\"", true, false},
        {"with action", "action: Button { objectName: \"emptyAction\"; text: \"Найти\" }", false,
            true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QmlScene scene(R"(
import QtQuick
import QtQuick.Controls
import Vesk.Presentation
Rectangle {
    color: Theme.background
    EmptyState { anchors.centerIn: parent; width: 320; icon: "chat"; title: "Нет чатов"; )"
            + c.members + "} }");
        EXPECT_EQ(textOf(scene.item("emptyStateTitle")), QStringLiteral("Нет чатов"));
        EXPECT_EQ(scene.item("emptyStateMessage")->isVisible(), c.message);
        EXPECT_EQ(scene.item("emptyStateAction")->isVisible(), c.action);
        scene.screenshot(QStringLiteral("empty_state_%1").arg(&c - cases));
    }
}
