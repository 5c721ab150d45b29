// The devices screen over a list it is handed: each device's facts as plain text, the revoke
// dialog's two forms, and what a failed revocation shows.

#include "fake_devices_port.h"
#include "features/devices/presentation/devices_screen_model.h"
#include "features/settings/domain/app_settings.h"
#include "qml_scene.h"

#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>

// Exercises the devices screen through its real QML, with a model fed by a fake port. A test
// builds a Shown, which hands a device list to the fake, waits for the model to load it and lays
// the scene out. The test then clicks or types in the scene and checks both what is displayed and
// what reached the fake: revoked ids, logouts and reloads. Failures are put into the fake as
// exceptions before the action that should meet them.
Q_IMPORT_QML_PLUGIN(App_DevicesPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

using app_testing::QmlScene;
using namespace devices_testing;

namespace {

// The raw string stops right after "Theme.textScale = ", so the number completes that line and the
// appended brace closes the DevicesScreen. A scale of 1.0 ends the page with "Theme.textScale = 1"
// and "}". The tick interval of 5 keeps the last device's countdown short enough for a test to
// wait it out.
QByteArray page(double textScale)
{
    return QByteArray(R"(
import QtQuick
import App.Devices
import Vesk.Presentation
DevicesScreen {
    revokeTickInterval: 5
    Component.onCompleted: Theme.textScale = )")
        + QByteArray::number(textScale) + "\n}";
}

// A missing item reads as an empty string, so a comparison with the expected text fails instead of
// dereferencing null.
QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

// The row of one device, and a named part of it.
QQuickItem *part(QmlScene &scene, const char *row, const char *name)
{
    // The part is searched for inside its row because the rows share part names such as
    // "deviceName". A missing row gives null, as a missing part does.
    auto *tile = scene.item(row);
    return tile ? tile->findChild<QQuickItem *>(QString::fromLatin1(name)) : nullptr;
}

// Holds one screen with everything it stands on. The fake, the model and the scene are built in
// that order, as each is made from the one before.
struct Shown
{
    // Declared first and so destroyed last: the model works through a port taken from this fake.
    FakeDevicesPort fake;
    std::unique_ptr<devices::DevicesScreenModel> model;
    std::unique_ptr<QmlScene> scene;

    Shown(std::vector<api::DeviceItem> list, QSize size = {420, 720}, double textScale = 1.0)
    {
        // The list has to be in place before the model exists, because the wait below is for a
        // load that returns it.
        fake.list = std::move(list);
        model = std::make_unique<devices::DevicesScreenModel>(fake.port());
        scene = std::make_unique<QmlScene>(
            page(textScale), size, QVariantMap {{"screenModel", QVariant::fromValue(model.get())}});
        // An ASSERT_ macro cannot be used in a constructor, so a load that never finishes is
        // recorded as a failure and construction goes on.
        EXPECT_TRUE(spinUntil([&] { return model->phase() == QStringLiteral("loaded"); }));
        scene->settleLayout();
    }
    // The scene holds a plain pointer to the model as its screenModel, so it must go first.
    ~Shown() { scene.reset(); }
    // Looked up afresh on each call, since the dialog exists only for part of a test. Null means
    // there is none now, so callers test the pointer before reading a property.
    QObject *dialog() const
    {
        return scene->root()->findChild<QObject *>(QStringLiteral("deviceRevokeDialog"));
    }
};

// Both names carry markup, to show that a name chosen by a user is never rendered as rich text.
// The first device is the one in use, and it has no known version.
std::vector<api::DeviceItem> twoDevices()
{
    return {device("d1", "<b>Рабочий</b>", "linux", true, std::nullopt),
        device("d2", "Телефон <img src=\"https://evil.example/x.png\">", "ios")};
}

} // namespace

TEST(DevicesScreen, ShowsEveryDeviceAsPlainTextAtEverySize)
{
    // The last row takes its scale from the end of the settings' own option list, so it follows
    // that list when it changes.
    const struct
    {
        const char *name;
        QSize size;
        double scale;
    } sizes[]
        = {{"devices_screen_narrow", {360, 640}, 1.0}, {"devices_screen_wide", {1100, 720}, 1.0},
            {"devices_screen_largest_text", {360, 720}, settings::textScaleOptions.back().value}};
    for (const auto &s : sizes) {
        SCOPED_TRACE(s.name);
        auto list = twoDevices();
        // A time already at hand serves as the PIN lock time, so the test reads no clock.
        list[1].pinLockedUntil = list[1].lastSeenAt;
        Shown shown(list, s.size, s.scale);
        QmlScene &scene = *shown.scene;
        EXPECT_EQ(textOf(part(scene, "device_d1", "deviceName")), QStringLiteral("<b>Рабочий</b>"));
        // The text property returns the source string whatever the format, so the comparison above
        // would pass for rich text too. This check is what proves that the tags are shown and not
        // interpreted.
        EXPECT_EQ(
            part(scene, "device_d1", "deviceName")->property("textFormat").toInt(), Qt::PlainText);
        EXPECT_EQ(part(scene, "device_d2", "deviceSubtitle")->property("textFormat").toInt(),
            Qt::PlainText);
        // Just the beginning is compared; what follows in the subtitle is left open.
        EXPECT_TRUE(textOf(part(scene, "device_d1", "deviceSubtitle"))
                        .startsWith(QStringLiteral("linux · Версия неизвестна · Это устройство")));
        ASSERT_TRUE(scene.item("devicesConnect"));
        EXPECT_TRUE(scene.item("devicesConnect")->isVisible());
        // The revoke button stays inside the window.
        auto *revoke = part(scene, "device_d2", "deviceRevoke");
        ASSERT_TRUE(revoke);
        // Maps the button's right edge to window coordinates. In the 360 wide window it may lie at
        // 360 at most.
        EXPECT_LE(revoke->mapToScene(QPointF(revoke->width(), 0)).x(), s.size.width());
        scene.screenshot(QString::fromLatin1(s.name));
    }
}

TEST(DevicesScreen, RevokingAnotherDeviceAsksPlainlyAndRevokesOnConfirm)
{
    Shown shown(twoDevices());
    QmlScene &scene = *shown.scene;
    scene.click(part(scene, "device_d2", "deviceRevoke"));
    // The pointer is tested first because the dialog may not exist yet. A popup reports "opened"
    // once its enter transition is over, so the clicks below don't land on a moving dialog.
    ASSERT_TRUE(
        spinUntil([&] { return shown.dialog() && shown.dialog()->property("opened").toBool(); }));
    EXPECT_EQ(shown.dialog()->property("title").toString(),
        QStringLiteral("Отозвать «Телефон <img src=\"https://evil.example/x.png\">»?"));
    EXPECT_EQ(textOf(scene.item("deviceRevokeText")),
        QStringLiteral("Устройство потеряет доступ к аккаунту и уведомлениям."));
    // The warning item exists in this form of the dialog too, but hidden.
    EXPECT_FALSE(scene.item("deviceRevokeWarning")->isVisible());
    auto *confirm = scene.item("deviceRevokeConfirm");
    ASSERT_TRUE(confirm);
    EXPECT_TRUE(confirm->isEnabled()); // no countdown
    scene.screenshot("devices_revoke_other");
    scene.click(confirm);
    ASSERT_TRUE(spinUntil([&] { return shown.fake.revoked.size() == 1; }));
    EXPECT_EQ(shown.fake.revoked[0], "d2");
    // Revoking another device must leave this session signed in.
    EXPECT_EQ(shown.fake.logouts, 0);
}

TEST(DevicesScreen, TheLastDeviceTakesTheWarningAndTheCountdownThenLogsOutAndCloses)
{
    // With a list of one, the device in use is also the last one, which selects the dialog's
    // stricter form.
    Shown shown({device("d1", "Рабочий", "linux", true)}, {360, 640});
    QmlScene &scene = *shown.scene;
    // The signal is named by a string because it is reached through the QML root, which offers no
    // C++ member to point to.
    QSignalSpy back(scene.root(), SIGNAL(back()));
    scene.click(part(scene, "device_d1", "deviceRevoke"));
    ASSERT_TRUE(
        spinUntil([&] { return shown.dialog() && shown.dialog()->property("opened").toBool(); }));
    EXPECT_EQ(textOf(scene.item("deviceRevokeText")),
        QStringLiteral(
            "Это последнее устройство. После отзыва войти в аккаунт снова пока невозможно."));
    EXPECT_TRUE(scene.item("deviceRevokeWarning")->isVisible());
    auto *confirm = scene.item("deviceRevokeConfirm");
    ASSERT_TRUE(confirm);
    EXPECT_FALSE(confirm->isEnabled());
    scene.screenshot("devices_revoke_last_narrow");
    // A click during the countdown must do nothing; the check after it would catch an id that got
    // through.
    scene.click(confirm);
    EXPECT_TRUE(shown.fake.revoked.empty());
    ASSERT_TRUE(spinUntil([&] { return confirm->isEnabled(); }));
    scene.click(confirm);
    // Going back is the end of the sequence, so by then the revocation and the logout must both
    // have been recorded.
    ASSERT_TRUE(spinUntil([&] { return back.size() == 1; }));
    EXPECT_EQ(shown.fake.revoked, std::vector<std::string> {"d1"});
    EXPECT_EQ(shown.fake.logouts, 1);
}

// Enter answers the confirmation as "Отозвать" does: at once for another device, only once the
// countdown ran out for the last one.
TEST(DevicesScreen, EnterConfirmsTheRevocationOnceItsButtonCan)
{
    const struct
    {
        const char *why;
        std::vector<api::DeviceItem> list;
        const char *row;
        bool countdown;
    } cases[] = {
        {"another device", twoDevices(), "device_d2", false},
        {"the last device", {device("d1", "Рабочий", "linux", true)}, "device_d1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Shown shown(c.list);
        QmlScene &scene = *shown.scene;
        // Key presses reach the focused item only in an active window, so the test waits for
        // activation before it types.
        scene.window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
        scene.click(part(scene, c.row, "deviceRevoke"));
        ASSERT_TRUE(spinUntil(
            [&] { return shown.dialog() && shown.dialog()->property("opened").toBool(); }));
        // The early Enter is sent just for the last device. For another device the first Enter,
        // below, already has to revoke.
        if (c.countdown) {
            scene.press(Qt::Key_Return);
            EXPECT_TRUE(shown.fake.revoked.empty());
            ASSERT_TRUE(spinUntil([&] { return scene.item("deviceRevokeConfirm")->isEnabled(); }));
        }
        scene.press(Qt::Key_Return);
        ASSERT_TRUE(spinUntil([&] { return shown.fake.revoked.size() == 1; }));
        // A dialog already destroyed and one merely hidden both count as closed.
        EXPECT_FALSE(shown.dialog() && shown.dialog()->property("visible").toBool());
    }
}

// Escape goes back as the arrow does, with no click anywhere first; with the revoke dialog open it
// closes only the dialog.
TEST(DevicesScreen, EscapeGoesBackAndFirstClosesAnOpenDialog)
{
    Shown shown(twoDevices());
    QmlScene &scene = *shown.scene;
    scene.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
    QSignalSpy back(scene.root(), SIGNAL(back()));
    scene.click(part(scene, "device_d2", "deviceRevoke"));
    ASSERT_TRUE(
        spinUntil([&] { return shown.dialog() && shown.dialog()->property("opened").toBool(); }));
    scene.press(Qt::Key_Escape);
    // Waits until the dialog object is gone. The zero count after it shows that the first Escape
    // was used up by the dialog and did not also leave the screen.
    ASSERT_TRUE(spinUntil([&] { return !shown.dialog(); }));
    EXPECT_EQ(back.size(), 0);
    scene.press(Qt::Key_Escape);
    EXPECT_EQ(back.size(), 1);
    EXPECT_TRUE(shown.fake.revoked.empty());
}

// With no click: Tab reaches "Подключить устройство", which draws its ring and takes Enter as it
// takes Space.
TEST(DevicesScreen, TabReachesTheConnectRowAndEnterOpensIt)
{
    Shown shown(twoDevices());
    QmlScene &scene = *shown.scene;
    scene.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
    QSignalSpy link(scene.root(), SIGNAL(linkRequested()));
    auto *row = scene.item("devicesConnect");
    ASSERT_TRUE(row);
    // Six presses are the limit, so a row that Tab cannot reach fails the assertion below instead
    // of looping forever.
    for (int tab = 0; tab < 6 && !row->hasActiveFocus(); ++tab)
        scene.press(Qt::Key_Tab);
    ASSERT_TRUE(row->hasActiveFocus());
    auto *ring = row->findChild<QQuickItem *>(QStringLiteral("focusRing"));
    ASSERT_TRUE(ring);
    EXPECT_TRUE(ring->isVisible());
    scene.screenshot("devices_connect_focused");
    // Return and Enter are different keys in Qt, the second being the one on the keypad. Three
    // presses with one signal for each make the count of 3.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
        scene.press(key);
    EXPECT_EQ(link.size(), 3);
}

TEST(DevicesScreen, AFailedRevocationSaysSoAndAFailedLoadOffersARetry)
{
    Shown shown(twoDevices());
    QmlScene &scene = *shown.scene;
    // The message in this exception differs from the notice expected below, which shows that the
    // screen uses its own wording.
    shown.fake.revokeFailure = std::make_exception_ptr(core::FormatError("Сервер отклонил отзыв."));
    scene.click(part(scene, "device_d2", "deviceRevoke"));
    ASSERT_TRUE(
        spinUntil([&] { return shown.dialog() && shown.dialog()->property("opened").toBool(); }));
    scene.click(scene.item("deviceRevokeConfirm"));
    ASSERT_TRUE(spinUntil([&] { return scene.item("devicesNotice")->isVisible(); }));
    EXPECT_EQ(scene.item("devicesNotice")->property("shownText").toString(),
        QStringLiteral("Не удалось отозвать устройство."));
    // A refused revocation changed nothing, so the list is not fetched again.
    EXPECT_EQ(shown.fake.reloads, 0);

    shown.fake.loadFailure = std::make_exception_ptr(core::FormatError("Неверный ответ сервера."));
    // Announces a change, which makes the model load again and meet the failure set just above.
    // The list then gives way to the retry row.
    shown.fake.changed();
    ASSERT_TRUE(spinUntil([&] { return scene.item("devicesRetry")->isVisible(); }));
    EXPECT_FALSE(scene.item("devicesList")->isVisible());
    EXPECT_EQ(textOf(scene.item("devicesRetry")),
        QStringLiteral("\u21BB Не удалось загрузить. Повторить"));
    scene.screenshot("devices_load_failed");
    // Cleared before the click, so that the retry itself succeeds and brings the list back.
    shown.fake.loadFailure = nullptr;
    scene.click(scene.item("devicesRetry"));
    ASSERT_TRUE(spinUntil([&] { return scene.item("devicesList")->isVisible(); }));
}
