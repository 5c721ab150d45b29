#include "qml_scene.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QTemporaryDir>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>
#include <cmath>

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

// A confirmation made once with its page and shown many times, as a dialog declared in place.
const QByteArray kReusedConfirmation = R"(
import QtQuick
import Vesk.Presentation
Rectangle {
    color: Theme.surface
    property bool shown: false
    Item {
        anchors.fill: parent
        visible: parent.shown
        CountdownConfirmButton {
            objectName: "confirm"
            label: "Отозвать"
            tickInterval: 20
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

// Made long before it is shown, and shown again part-way: every showing counts from 10.
TEST(CountdownConfirmButton, CountsAnewEachTimeAConfirmationMadeOnceIsShown)
{
    QmlScene scene(kReusedConfirmation);
    auto *button = scene.item("confirm");
    ASSERT_TRUE(button);
    QTest::qWait(300); // hidden: fifteen ticks would have passed
    EXPECT_EQ(button->property("remaining").toInt(), 10);

    scene.root()->setProperty("shown", true);
    EXPECT_FALSE(button->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return button->property("remaining").toInt() <= 7; }));
    scene.root()->setProperty("shown", false);
    scene.root()->setProperty("shown", true);
    EXPECT_EQ(button->property("remaining").toInt(), 10);
    EXPECT_EQ(textOf(button), QStringLiteral("Отозвать · 10 с"));
    EXPECT_FALSE(button->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return button->isEnabled(); }));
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

namespace {

// Every styled control at the largest text size, with texts long enough to show a clipped end.
const QByteArray kStyledControls = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vesk.Presentation
Rectangle {
    color: Theme.background
    Component.onCompleted: Theme.textScale = 1.3
    ColumnLayout {
        anchors.fill: parent
        spacing: 12
        PageHeader { objectName: "header"; Layout.fillWidth: true; title: "Настройки"; backName: "back" }
        ColumnLayout {
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            spacing: 12
            RowLayout {
                spacing: 8
                AppSwitch { objectName: "switchOn"; checked: true }
                AppSwitch { objectName: "switchOff" }
                AppComboBox {
                    objectName: "combo"
                    model: ["Очень крупный", "Обычный"]
                    implicitContentWidthPolicy: ComboBox.WidestText
                }
            }
            RowLayout {
                spacing: 8
                TonalButton { objectName: "tonal"; text: "Не сейчас" }
                FilledButton { objectName: "filled"; text: "Сохранить" }
            }
            RowLayout {
                spacing: 8
                TextButton { objectName: "text"; text: "Отмена" }
                OutlinedButton { objectName: "outlined"; text: "Отклонить" }
                ChoiceChip { objectName: "chip"; text: "Тёмная"; checked: true }
            }
            RowLayout {
                spacing: 8
                AppCheckBox { objectName: "check"; text: "Я принимаю"; checked: true }
                AppRadioButton { objectName: "radio"; text: "1 день"; checked: true }
            }
            AppTextField { objectName: "field"; Layout.fillWidth: true; text: "alice" }
            AppTextArea { objectName: "area"; Layout.fillWidth: true; text: "Привет!\nЭто Алиса." }
        }
    }
}
)";

} // namespace

// Shown at the largest text size, the styled controls keep their texts whole and follow the
// user's text size, and a page's title stands clear of the window's top edge.
TEST(StyledControls, KeepTheirTextsWholeAtTheLargestTextSize)
{
    QmlScene scene(kStyledControls, {480, 640});
    const int body = std::lround(14 * 1.3);
    for (const char *name :
        {"combo", "tonal", "filled", "text", "outlined", "chip", "check", "radio"}) {
        SCOPED_TRACE(name);
        auto *control = scene.item(name);
        ASSERT_TRUE(control);
        auto *text = control->property("contentItem").value<QQuickItem *>();
        ASSERT_TRUE(text);
        EXPECT_LE(text->implicitWidth(), text->width() + 0.5) << "shown whole";
        EXPECT_GE(text->property("font").value<QFont>().pixelSize(), body);
    }
    for (const char *name : {"field", "area"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(
            scene.item(name)->property("font").value<QFont>().pixelSize(), std::lround(15 * 1.3));
    }
    // On and off differ by more than the knob: the track is filled only when on.
    auto *on = scene.item("switchOn")->property("indicator").value<QQuickItem *>();
    auto *off = scene.item("switchOff")->property("indicator").value<QQuickItem *>();
    ASSERT_TRUE(on && off);
    EXPECT_NE(on->property("color").value<QColor>(), off->property("color").value<QColor>());

    auto *header = scene.item("header");
    auto *title = scene.item("headerTitle");
    ASSERT_TRUE(header && title);
    EXPECT_GE(title->mapToScene({0, 0}).y(), 8) << "clear of the top edge";
    EXPECT_GE(header->height(), title->height() + 16);
    EXPECT_EQ(
        header->property("background").value<QQuickItem *>()->property("color").value<QColor>(),
        QColor(QStringLiteral("#F5FBF6")))
        << "a background of its own, for what scrolls beneath";
    scene.screenshot("styled_controls_largest_text");
}

namespace {

const QByteArray kDialogAtLargestText = R"(
import QtQuick
import QtQuick.Controls
import Vesk.Presentation
Rectangle {
    color: Theme.background
    Component.onCompleted: Theme.textScale = 1.3
    AppDialog {
        id: dialog
        objectName: "dialog"
        title: "Автоблокировка"
        Label {
            objectName: "dialogBody"
            width: parent.width
            text: "Приложение заблокируется, если им не пользоваться заданное время."
            wrapMode: Text.Wrap
        }
        footer: DialogButtons {
            TextButton { objectName: "dialogCancel"; text: "Отмена" }
        }
    }
}
)";

} // namespace

// A dialog is a popup, which takes the system's font rather than the window's: its body and
// buttons must still follow the user's text size, and the card widens with them.
TEST(AppDialog, GrowsWithTheTextSize)
{
    const struct
    {
        const char *why;
        QSize window;
        int width;
    } cases[] = {
        {"wide window", {800, 600}, static_cast<int>(std::lround(440 * 1.3))},
        {"narrow window", {400, 700}, 400 - 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QmlScene scene(kDialogAtLargestText, c.window);
        auto *dialog = scene.root()->findChild<QObject *>("dialog");
        ASSERT_TRUE(dialog);
        QMetaObject::invokeMethod(dialog, "open");
        ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
        scene.settleLayout();
        for (const char *name : {"dialogBody", "dialogCancel"}) {
            SCOPED_TRACE(name);
            auto *item = scene.item(name);
            ASSERT_TRUE(item);
            EXPECT_EQ(item->property("font").value<QFont>().pixelSize(), std::lround(14 * 1.3));
        }
        EXPECT_EQ(dialog->property("width").toInt(), c.width);
        scene.screenshot(QStringLiteral("app_dialog_largest_text_%1").arg(&c - cases));
    }
}

namespace {

QByteArray filePickerScene(const QString &folder, bool multiple)
{
    return QStringLiteral(R"(
import QtQuick
import Vesk.Presentation
Rectangle {
    id: scene
    property var accepted: []
    color: Theme.background
    FilePicker {
        id: picker
        objectName: "picker"
        folder: "%1"
        multiple: %2
        nameFilters: ["*.jpg", "*.png"]
        filterLabel: "Изображения: JPEG, PNG"
        onAccepted: scene.accepted = selectedFiles.map(url => url.toString())
    }
}
)")
        .arg(QUrl::fromLocalFile(folder).toString(), multiple ? "true" : "false")
        .toUtf8();
}

// The listed entries by file name.
std::map<QString, QQuickItem *> entries(QQuickItem *from)
{
    std::map<QString, QQuickItem *> found;
    for (QQuickItem *child : from->childItems()) {
        if (child->objectName() == QStringLiteral("filePickerEntry"))
            found[child->property("fileName").toString()] = child;
        found.merge(entries(child));
    }
    return found;
}

} // namespace

// One file, or with `multiple` several in the order clicked, a second click taking one back;
// only the files of the filter are listed, after the folders.
TEST(FilePicker, ChoosesOneFileOrSeveral)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char *name : {"a.jpg", "b.png", "notes.txt"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir("album"));
    const struct
    {
        const char *why;
        bool multiple;
        std::vector<QString> clicks;
        QStringList chosen;
    } cases[] = {
        {"one: the last click", false, {"a.jpg", "b.png"}, {"b.png"}},
        {"several in order", true, {"b.png", "a.jpg"}, {"b.png", "a.jpg"}},
        {"a second click takes one back", true, {"a.jpg", "b.png", "a.jpg"}, {"b.png"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QmlScene scene(filePickerScene(dir.path(), c.multiple), {560, 640});
        QMetaObject::invokeMethod(scene.root()->findChild<QObject *>("picker"), "open");
        std::map<QString, QQuickItem *> listed;
        ASSERT_TRUE(spinUntil([&] {
            scene.settleLayout();
            listed = entries(scene.window().contentItem());
            return listed.size() == 3;
        }));
        EXPECT_FALSE(listed.count("notes.txt"));
        EXPECT_LT(listed["album"]->y(), listed["a.jpg"]->y()) << "folders first";
        auto *open = scene.item("filePickerOpen");
        ASSERT_TRUE(open);
        EXPECT_FALSE(open->isEnabled()) << "nothing chosen yet";
        for (const auto &name : c.clicks)
            scene.click(listed[name]);
        scene.screenshot(QStringLiteral("file_picker_%1").arg(&c - cases));
        scene.click(open);
        QStringList expected;
        for (const auto &name : c.chosen)
            expected << QUrl::fromLocalFile(dir.filePath(name)).toString();
        EXPECT_EQ(scene.root()->property("accepted").toStringList(), expected);
    }
}

// Saving: the field opens on the suggested name, a click on a listed file takes its name, a
// name that is there already (listed or not) is said to be replaced, and a name the file system
// cannot take saves nothing. The answer is the file in the listed folder.
TEST(FilePicker, AsksWhereToSaveAndSaysWhatItWouldReplace)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char *name : {"old.jpg", "notes.txt"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    const struct
    {
        const char *why;
        QString click; // a listed file clicked first, if any
        QString typed; // the field's text then, if not what the click or suggestion left
        QString saved; // the file saved in the folder; empty: nothing can be saved
        bool replaces;
    } cases[] = {
        {"the suggested name", {}, {}, "Vesk-1.jpg", false},
        {"a listed file's name", "old.jpg", {}, "old.jpg", true},
        {"a typed name with spaces and Cyrillic", {}, "снимок озера 1.jpg", "снимок озера 1.jpg",
            false},
        {"a file the filter hides", {}, "notes.txt", "notes.txt", true},
        {"spaces around the name", {}, "  old.jpg ", "old.jpg", true},
        {"no name", {}, "   ", {}, false},
        {"a path", {}, "../x.jpg", {}, false},
        {"the parent folder", {}, "..", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QmlScene scene(QStringLiteral(R"(
import QtQuick
import Vesk.Presentation
Rectangle {
    id: scene
    property string accepted
    color: Theme.background
    FilePicker {
        objectName: "picker"
        folder: "%1"
        saving: true
        fileName: "Vesk-1.jpg"
        nameFilters: ["*.jpg"]
        onAccepted: scene.accepted = selectedFile.toString()
    }
}
)")
                           .arg(QUrl::fromLocalFile(dir.path()).toString())
                           .toUtf8(),
            {560, 640});
        QMetaObject::invokeMethod(scene.root()->findChild<QObject *>("picker"), "open");
        std::map<QString, QQuickItem *> listed;
        ASSERT_TRUE(spinUntil([&] {
            scene.settleLayout();
            listed = entries(scene.window().contentItem());
            return listed.size() == 1;
        }));
        auto *field = scene.item("filePickerName");
        ASSERT_TRUE(field);
        EXPECT_EQ(textOf(field), QStringLiteral("Vesk-1.jpg"));
        EXPECT_FALSE(scene.item("filePickerOpen"));
        if (!c.click.isEmpty())
            scene.click(listed[c.click]);
        if (!c.typed.isEmpty())
            field->setProperty("text", c.typed);
        scene.settleLayout();
        auto *save = scene.item("filePickerSave");
        ASSERT_TRUE(save);
        EXPECT_EQ(save->isEnabled(), !c.saved.isEmpty());
        EXPECT_EQ(scene.item("filePickerReplaces")->isVisible(), c.replaces);
        EXPECT_EQ(
            textOf(save), c.replaces ? QStringLiteral("Заменить") : QStringLiteral("Сохранить"));
        if (c.replaces)
            scene.screenshot(QStringLiteral("file_picker_save_replaces"));
        scene.click(save);
        const QUrl accepted(scene.root()->property("accepted").toString());
        if (c.saved.isEmpty())
            EXPECT_TRUE(accepted.isEmpty()) << accepted.toString().toStdString();
        else
            EXPECT_EQ(accepted.toLocalFile(), QDir(dir.path()).filePath(c.saved));
    }
}

// Without a folder of its own it opens in the user's pictures (or home), never where the
// program was started.
TEST(FilePicker, OpensInThePicturesOrHomeFolder)
{
    QmlScene scene(R"(
import QtQuick
import Vesk.Presentation
Item { FilePicker { objectName: "picker" } }
)");
    auto *picker = scene.root()->findChild<QObject *>("picker");
    ASSERT_TRUE(picker);
    const QString folder = picker->property("folder").toUrl().toLocalFile();
    EXPECT_TRUE(QDir(folder).exists()) << folder.toStdString();
    EXPECT_NE(QDir(folder), QDir::current());
}

// One of our fields typed in ("ab"), its resting cursor set to rest after the given time.
struct TypedField
{
    TypedField(const char *type, int restAfter)
        : scene(QByteArray("import QtQuick\nimport Vesk.Presentation\nItem {\n    ") + type
            + " { objectName: \"field\"; width: 240 }\n}")
    {
        field = scene.item("field");
        scene.type(field, QStringLiteral("a"));
        cursor = scene.item("restingCursor");
        if (!cursor)
            return;
        blink = cursor->findChild<QObject *>(QStringLiteral("cursorBlink"));
        cursor->setProperty("restAfter", restAfter);
        scene.type(field, QStringLiteral("b"));
    }
    bool ready() const { return cursor && blink; }
    bool blinking() const { return blink->property("running").toBool(); }
    // Waits until the cursor stops blinking and rests.
    bool rests() const
    {
        return spinUntil([this] { return !blinking(); }, std::chrono::seconds(3));
    }

    QmlScene scene;
    QQuickItem *field = nullptr;
    QQuickItem *cursor = nullptr;
    QObject *blink = nullptr;
};

TEST(RestingCursor, BlinksWhileTheFieldIsWorkedInThenRestsDrawnUntilTheNextKey)
{
    TypedField typed("AppTextField", 1500);
    ASSERT_TRUE(typed.ready());
    // Blinks while typed in.
    EXPECT_TRUE(spinUntil([&] { return typed.cursor->opacity() == 0; }, std::chrono::seconds(2)));
    // Then rests drawn, with nothing left running that would repaint the window.
    ASSERT_TRUE(typed.rests());
    bool dark = false;
    spinUntil(
        [&] {
            dark = dark || typed.cursor->opacity() == 0 || !typed.cursor->isVisible();
            return false;
        },
        std::chrono::milliseconds(1200));
    EXPECT_FALSE(dark);
    // The next key wakes it; leaving the field stops it.
    typed.scene.type(typed.field, QStringLiteral("c"));
    EXPECT_TRUE(typed.blinking());
    typed.field->setFocus(false);
    EXPECT_FALSE(typed.blinking());
    EXPECT_FALSE(typed.cursor->isVisible()) << "a field without the keyboard shows no cursor";
}

// A field of several lines that holds the keyboard at rest draws no frame: the toolkit's own
// blink would repaint the window twice a second for as long as a chat stays open.
TEST(RestingCursor, AFieldOfSeveralLinesAtRestDrawsNoFrame)
{
    TypedField typed("AppTextArea", 300);
    ASSERT_TRUE(typed.ready());
    auto *field = typed.field;
    ASSERT_TRUE(typed.rests());
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    int frames = 0;
    QObject::connect(field->window(), &QQuickWindow::frameSwapped, [&] { ++frames; });
    spinUntil([] { return false; }, std::chrono::milliseconds(1600));
    EXPECT_EQ(frames, 0);
    EXPECT_TRUE(field->hasActiveFocus());
    EXPECT_TRUE(typed.cursor->isVisible());
    EXPECT_EQ(typed.cursor->opacity(), 1);
    // The next key lands in the field and wakes the cursor.
    typed.scene.type(field, QStringLiteral("c"));
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("abc"));
    EXPECT_TRUE(typed.blinking());
    EXPECT_TRUE(typed.cursor->isVisible());
    // A read-only field that takes the keyboard gets no blinking cursor from us.
    field->setProperty("readOnly", true);
    field->setFocus(false);
    field->forceActiveFocus();
    EXPECT_FALSE(field->property("cursorVisible").toBool());
    EXPECT_FALSE(typed.blinking());
    EXPECT_FALSE(typed.cursor->isVisible());
}
