// The link screens offscreen over fake ports: the existing device's code reads back as the link
// text and turns into the joining device's name and safety code; the new device's first screen
// takes its name and a scanned picture.

#include "core/presentation/qr_codes.h"
#include "core/presentation/qr_scanner.h"
#include "fake_existing_link.h"
#include "features/devices/presentation/device_pin_setup_dialog_model.h"
#include "features/devices/presentation/existing_device_link_screen_model.h"
#include "features/devices/presentation/new_device_link_screen_model.h"
#include "features/devices/presentation/new_device_session_screen_model.h"
#include "features/settings/domain/app_settings.h"
#include "qml_scene.h"

#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>

// The QML modules are static plugins: without these references the linker may leave them out, and
// the import lines of the scenes below would not resolve.
Q_IMPORT_QML_PLUGIN(App_DevicesPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

using app_testing::QmlScene;
using namespace devices_testing;

namespace {

// Builds a document with the named screen as its root. The text scale is set once the component is
// complete, so the layout has to follow a change of scale; for 1.0 the last line reads
// Theme.textScale = 1.
QByteArray page(const char *type, double textScale)
{
    return QByteArray("import QtQuick\nimport App.Devices\nimport Vesk.Presentation\n") + type
        + " { Component.onCompleted: Theme.textScale = " + QByteArray::number(textScale) + " }";
}

QString textOf(QmlScene &scene, const char *name)
{
    // A missing item gives a null string, so a comparison with the expected text fails with a
    // readable message instead of a crash.
    auto *item = scene.item(name);
    return item ? item->property("text").toString() : QString();
}

bool visible(QmlScene &scene, const char *name)
{
    // False for a hidden item and also for one that was never created, so a negative check does
    // not tell the two apart. An item inside a hidden parent counts as hidden too.
    auto *item = scene.item(name);
    return item && item->isVisible();
}

const struct Size
{
    // Goes into the trace and into the screenshot names, so it has to stay unique within the
    // table; otherwise one size would share its picture name with another.
    const char *name;
    QSize size;
    // The last row takes the final entry of the settings' own list, so it follows that list when
    // an option is appended.
    double scale;
} kSizes[] = {{"narrow", {360, 640}, 1.0}, {"wide", {1100, 720}, 1.0},
    {"largest_text", {360, 720}, settings::textScaleOptions.back().value}};

} // namespace

TEST(ExistingDeviceLinkScreen, ShowsAReadableCodeThenTheJoiningDeviceAtEverySize)
{
    for (const auto &s : kSizes) {
        SCOPED_TRACE(s.name);
        FakeLink fake;
        // The order of declaration matters: the scene is destroyed first, then the model it shows,
        // then the fake behind the model's port.
        auto model = std::make_unique<devices::ExistingDeviceLinkScreenModel>(fake.port());
        model->setPollInterval(60'000); // polled by hand below
        QmlScene scene(page("ExistingDeviceLinkScreen", s.scale), s.size,
            {{"screenModel", QVariant::fromValue(model.get())}});
        // With a poll interval of a minute the code stays on screen while it is measured and read.
        ASSERT_TRUE(spinUntil([&] { return visible(scene, "existingLinkCode"); }));
        auto *code = scene.item("qrCode");
        ASSERT_TRUE(code);
        EXPECT_EQ(
            code->property("label").toString(), QStringLiteral("QR-код подключения устройства"));
        // The right edge of the code in scene coordinates must stay inside the window, so at most
        // 360 in the narrow one; a code cut off at the side could not be scanned.
        EXPECT_LE(code->mapToScene(QPointF(code->width(), 0)).x(), s.size.width());
        // What a camera sees of the screen is the link text.
        const QImage shot(scene.screenshot(QStringLiteral("existing_link_code_") + s.name));
        // Decoding the screenshot checks size, contrast and margin together, as they really come
        // out at this window size and text scale.
        EXPECT_EQ(presentation::readQrCode(shot),
            QString::fromStdString("vesk-link:v2:" + kLink + ":" + kOwnKey + ":secret"));

        // The answer is put in place before the interval drops to 5 ms, so the next poll already
        // finds the joined device.
        fake.polls = {[] { return status("joined", kNewKey); }};
        model->setPollInterval(5);
        ASSERT_TRUE(spinUntil([&] { return visible(scene, "existingLinkJoined"); }));
        // Back to the long interval, so that no further poll changes the screen during the checks.
        model->setPollInterval(60'000);
        EXPECT_FALSE(visible(scene, "existingLinkCode"));
        // The name comes from the other device and holds tags here. The text property would read
        // the same if they were rendered as italics, so the format is checked as well.
        EXPECT_EQ(textOf(scene, "existingLinkDeviceName"), QStringLiteral("<i>Ноутбук</i>"));
        EXPECT_EQ(
            scene.item("existingLinkDeviceName")->property("textFormat").toInt(), Qt::PlainText);
        // The safety code is text and not a number: its leading zeros stay, and a space splits the
        // six digits into two groups of three.
        EXPECT_EQ(textOf(scene, "existingLinkSafetyCode"), QStringLiteral("000 042"));
        EXPECT_EQ(textOf(scene, "existingLinkApprove"), QStringLiteral("Подтвердить"));
        scene.screenshot(QStringLiteral("existing_link_joined_") + s.name);

        scene.click(scene.item("existingLinkApprove"));
        // Approval runs through the port and ends later than the click, so the model is waited for
        // and the layout settled before the button is read again.
        ASSERT_TRUE(spinUntil([&] { return model->approved(); }));
        scene.settleLayout();
        EXPECT_EQ(textOf(scene, "existingLinkApprove"), QStringLiteral("Подтверждено"));
        // A disabled button keeps the user from approving the same device a second time.
        EXPECT_FALSE(scene.item("existingLinkApprove")->isEnabled());
    }
}

TEST(ExistingDeviceLinkScreen, AFailedStartShowsOnlyItsText)
{
    FakeLink fake;
    // The message of a DeviceLinkFailure is meant for the user and has to reach the screen word
    // for word.
    fake.startFailure = std::make_exception_ptr(
        devices::DeviceLinkFailure("Состояние защиты изменилось. Повторите вход."));
    devices::ExistingDeviceLinkScreenModel model(fake.port());
    QmlScene scene(page("ExistingDeviceLinkScreen", 1.0), {360, 640},
        {{"screenModel", QVariant::fromValue(&model)}});
    ASSERT_TRUE(spinUntil([&] { return visible(scene, "existingLinkError"); }));
    EXPECT_EQ(textOf(scene, "existingLinkError"),
        QStringLiteral("Состояние защиты изменилось. Повторите вход."));
    EXPECT_FALSE(visible(scene, "existingLinkCode"));
    EXPECT_FALSE(visible(scene, "existingLinkJoined"));
    // The loading sign must go as well, or the screen would seem to be still at work beside its
    // error.
    EXPECT_FALSE(visible(scene, "existingLinkLoading"));
    scene.screenshot("existing_link_failed");
}

// Enter confirms the joining device as "Подтвердить" does, with no click anywhere first.
TEST(ExistingDeviceLinkScreen, EnterConfirmsTheJoiningDevice)
{
    FakeLink fake;
    devices::ExistingDeviceLinkScreenModel model(fake.port());
    model.setPollInterval(60'000);
    QmlScene scene(page("ExistingDeviceLinkScreen", 1.0), {420, 720},
        {{"screenModel", QVariant::fromValue(&model)}});
    // Key presses need an active window with a focused item. Nothing is clicked in this test, so
    // the screen itself has to place the focus where Enter works.
    scene.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
    ASSERT_TRUE(spinUntil([&] { return visible(scene, "existingLinkCode"); }));
    fake.polls = {[] { return status("joined", kNewKey); }};
    model.setPollInterval(5);
    ASSERT_TRUE(spinUntil([&] { return visible(scene, "existingLinkJoined"); }));
    model.setPollInterval(60'000);
    scene.press(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return model.approved(); }));
}

TEST(NewDeviceLinkScreen, TakesTheSuggestedNameAndOpensTheSessionWithAScannedCode)
{
    for (const auto &s : kSizes) {
        SCOPED_TRACE(s.name);
        // The suggested name arrives from a coroutine after the screen is built, hence the wait
        // for the text below.
        devices::NewDeviceLinkScreenModel model(
            []() -> QCoro::Task<QString> { co_return QStringLiteral("workstation"); });
        QmlScene scene(page("NewDeviceLinkScreen", s.scale), s.size,
            {{"screenModel", QVariant::fromValue(&model)}});
        ASSERT_TRUE(spinUntil([&] { return textOf(scene, "newDeviceName") == "workstation"; }));
        // "workstation" has 11 characters: the cursor stands after the last one, ready for typing,
        // and the counter shows 11 of the 64 allowed.
        EXPECT_EQ(scene.item("newDeviceName")->property("cursorPosition").toInt(), 11);
        EXPECT_EQ(textOf(scene, "newDeviceNameCounter"), QStringLiteral("11/64"));
        auto *scan = scene.item("newDeviceScan");
        ASSERT_TRUE(scan);
        EXPECT_LE(scan->mapToScene(QPointF(scan->width(), 0)).x(), s.size.width());
        scene.screenshot(QStringLiteral("new_device_link_") + s.name);
    }

    // No source for a suggested name: the session below is then requested with the name "Linux".
    devices::NewDeviceLinkScreenModel model(nullptr);
    QmlScene scene(page("NewDeviceLinkScreen", 1.0), {420, 700},
        {{"screenModel", QVariant::fromValue(&model)}});
    QSignalSpy opened(&model, &devices::NewDeviceLinkScreenModel::sessionRequested);
    scene.click(scene.item("newDeviceScan"));
    presentation::QrScanner *scanner = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        // The scanner belongs to a page laid over the screen, which may hang below the window's
        // content item and not below the root, so both trees are searched.
        scanner = scene.root()->findChild<presentation::QrScanner *>(QStringLiteral("qrScanner"));
        if (!scanner)
            scanner = scene.window().contentItem()->findChild<presentation::QrScanner *>(
                QStringLiteral("qrScanner"));
        return scanner != nullptr;
    }));
    const QString text = QStringLiteral("vesk-link:v2:") + QString::fromStdString(kLink) + ":k:s";
    // The picture is offered directly in place of a camera frame. The session must get the whole
    // link text, not just the link's id.
    EXPECT_TRUE(scanner->offer(presentation::qrImage(text, 4)));
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0][0].toString(), QStringLiteral("Linux"));
    EXPECT_EQ(opened[0][1].toString(), text);

    // Only spaces: the snack bar, no session.
    model.setDeviceName(QStringLiteral("   "));
    scene.click(scene.item("newDeviceShowCode"));
    ASSERT_TRUE(spinUntil([&] { return visible(scene, "newDeviceNotice"); }));
    EXPECT_EQ(scene.item("newDeviceNotice")->property("shownText").toString(),
        QStringLiteral("Укажите название до 64 символов."));
    // Still the one session from the scan above; the refused name has added none.
    EXPECT_EQ(opened.size(), 1);
}

namespace {

// A new device's link that scanned its code: both keys known at once.
devices::NewLinkPort scannedLink(bool *identity)
{
    devices::NewLinkPort p;
    p.start = [](std::string, std::optional<std::string>) -> QCoro::Task<devices::NewLinkOpened> {
        auto s = status("joined", kNewKey);
        // The fourth value is the other device's key, known here because its code was scanned. The
        // last one, the link text to show, stays empty, as this device has no code of its own to
        // offer.
        co_return devices::NewLinkOpened {s, "poll", kNewKey, kOwnKey, {}};
    };
    p.poll = [](std::string, std::string) -> QCoro::Task<api::LinkStatus> {
        co_return status("joined", kNewKey);
    };
    // Accepts whatever keys it is given, so these tests cover the screen and not the key check.
    p.requireKeys
        = [](const api::LinkStatus &, const std::string &, const std::optional<std::string> &) {};
    p.safetyCode = [](const std::string &, const std::string &, const std::string &) {
        // Six digits without a space; the screens show them as "000 042", so the grouping is done
        // on this side of the port.
        return QStringLiteral("000042");
    };
    // Ends at once and calls neither of the functions it is given, so the tests never get to the
    // choice of protection through this port.
    p.finish = [](api::LinkStatus, std::string, std::string, std::function<void()>,
                   devices::ChooseProtection) -> QCoro::Task<void> { co_return; };
    // The port keeps the caller's pointer: the bool has to outlive the model, and a test can read
    // from it afterwards whether the identity was forgotten.
    p.hasIdentity = [identity] { return *identity; };
    p.forgetIdentity = [identity] { *identity = false; };
    p.cancel = [](std::string, std::string) {};
    p.release = [] {};
    return p;
}

// A new device's link that shows its own code: only a phone scans it.
devices::NewLinkPort shownLink(bool *identity)
{
    // Only start and poll are replaced below; the identity handling and the empty cancel and
    // release stay those of the scanned link.
    auto p = scannedLink(identity);
    // Being static, it can be used by the lambdas below without a capture and is still there when
    // they run after this function has returned.
    static const auto waiting = [] {
        auto s = status("waiting");
        s.direction = "newShowsQr";
        // Nobody has scanned the code yet, so there is no key of an existing device to report.
        s.existingPublicKey.reset();
        return s;
    };
    p.start = [](std::string, std::optional<std::string>) -> QCoro::Task<devices::NewLinkOpened> {
        co_return devices::NewLinkOpened {waiting(), "poll", kNewKey, std::nullopt,
            "vesk-link:v2:" + kLink + ":" + kNewKey + ":secret"};
    };
    // The answer stays the same however often it is asked, which keeps the code on screen.
    p.poll = [](std::string, std::string) -> QCoro::Task<api::LinkStatus> { co_return waiting(); };
    return p;
}

} // namespace

TEST(NewDeviceSessionScreen, ShowsItsOwnCodeForAPhoneToScanAtEverySize)
{
    for (const auto &s : kSizes) {
        SCOPED_TRACE(s.name);
        bool identity = false;
        devices::NewDeviceSessionScreenModel model(
            shownLink(&identity), QStringLiteral("Рабочий"), QString());
        model.setPollInterval(60'000);
        QmlScene scene(page("NewDeviceSessionScreen", s.scale), s.size,
            {{"screenModel", QVariant::fromValue(&model)}});
        ASSERT_TRUE(spinUntil([&] { return visible(scene, "newDeviceCode"); }))
            << model.view().toStdString() << " " << model.errorText().toStdString();
        EXPECT_EQ(textOf(scene, "newDeviceCodeHint"),
            QStringLiteral("На подключённом телефоне откройте «Устройства», нажмите «Подключить» "
                           "и отсканируйте код."));
        // The road of an account with no phone: this device scans the computer's code.
        EXPECT_EQ(textOf(scene, "newDeviceComputerHint"),
            QStringLiteral("Подключён только компьютер? Вернитесь, нажмите «Сканировать QR с "
                           "компьютера», а на компьютере откройте «Настройки → Устройства» и "
                           "нажмите «Подключить устройство»."));
        // The hints wrap, so their width is final only once the layout has settled; measured
        // earlier, the edges below could be wrong.
        scene.settleLayout();
        for (const char *name : {"newDeviceCodeHint", "newDeviceComputerHint"}) {
            auto *hint = scene.item(name);
            EXPECT_LE(hint->mapToScene(QPointF(hint->width(), 0)).x(), s.size.width());
        }
        scene.screenshot(QStringLiteral("new_device_session_code_") + s.name);
    }
}

TEST(NewDeviceSessionScreen, ShowsTheSafetyCodeAndAsksBeforeLeavingOnceAnIdentityExists)
{
    for (const auto &s : kSizes) {
        SCOPED_TRACE(s.name);
        // The identity exists from the start, which is what makes the back arrow ask first.
        bool identity = true;
        devices::NewDeviceSessionScreenModel model(
            scannedLink(&identity), QStringLiteral("Рабочий"), QStringLiteral("scanned"));
        model.setPollInterval(60'000);
        QmlScene scene(page("NewDeviceSessionScreen", s.scale), s.size,
            {{"screenModel", QVariant::fromValue(&model)}});
        ASSERT_TRUE(spinUntil([&] { return visible(scene, "newDeviceCompare"); }));
        EXPECT_EQ(textOf(scene, "newDeviceSafetyCode"), QStringLiteral("000 042"));
        EXPECT_FALSE(visible(scene, "newDeviceCode"));
        scene.screenshot(QStringLiteral("new_device_session_") + s.name);

        // The signal is declared in QML and has no C++ member to point to, so the spy needs the
        // string form.
        QSignalSpy closed(scene.root(), SIGNAL(closed()));
        scene.click(scene.item("newDeviceSessionBack"));
        auto *dialog = scene.root()->findChild<QObject *>(QStringLiteral("newDeviceLeaveDialog"));
        ASSERT_TRUE(dialog);
        // A dialog counts as opened only when its opening transition is over; a click before that
        // could miss the button.
        ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
        EXPECT_EQ(closed.size(), 0);
        scene.screenshot(QStringLiteral("new_device_session_leave_") + s.name);
        scene.click(scene.item("newDeviceLeave"));
        ASSERT_TRUE(spinUntil([&] { return closed.size() == 1; }));
        // Leaving has gone through forgetIdentity, which cleared this very variable.
        EXPECT_FALSE(identity);
    }
}

TEST(DevicePinSetupDialog, OffersAPinOfItsOwnOrNoneOnANewDevice)
{
    for (const auto &s : kSizes) {
        SCOPED_TRACE(s.name);
        int pins = 0;
        devices::PinSetupPort port;
        port.status = []() -> QCoro::Task<pin::PinProtocolStatus> { co_return {}; };
        // Neither a PIN setup begun earlier nor a pending choice of no PIN: the dialog starts from
        // the beginning.
        port.pinStarted = [] { return false; };
        port.pendingUnprotected = [] { return false; };
        port.withPin = [&pins](std::string) -> QCoro::Task<bool> {
            ++pins;
            co_return true;
        };
        port.withoutPin = []() -> QCoro::Task<bool> { co_return true; };
        port.cancel = [] {};
        devices::DevicePinSetupDialogModel model(std::move(port));
        // A dialog is a popup and not an item, so it needs an Item as its frame; the model reaches
        // it through the frame's property m.
        const QByteArray qml = "import QtQuick\nimport App.Devices\nimport Vesk.Presentation\n"
                               "Item { id: frame; property var m\n"
                               "Component.onCompleted: Theme.textScale = "
            + QByteArray::number(s.scale)
            + "\nDevicePinSetupDialog { dialogModel: frame.m; visible: true } }";
        QmlScene scene(qml, s.size, {{"m", QVariant::fromValue(&model)}});
        // The dialog first loads the PIN status and is busy until that has arrived.
        ASSERT_TRUE(spinUntil([&] { return !model.busy(); }));
        auto *dialog = scene.root()->findChild<QObject *>(QStringLiteral("devicePinSetupDialog"));
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
        EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Защита нового устройства"));
        EXPECT_EQ(textOf(scene, "devicePinWith"), QStringLiteral("Установить PIN"));
        EXPECT_EQ(textOf(scene, "devicePinWithout"), QStringLiteral("Без PIN"));
        EXPECT_TRUE(visible(scene, "devicePinRepeat"));
        scene.screenshot(QStringLiteral("device_pin_setup_") + s.name);
        // The keyboard starts in the PIN field.
        EXPECT_TRUE(spinUntil([&] { return scene.item("devicePinField")->hasActiveFocus(); }));
        // Mismatching fields: nothing is sent.
        scene.type(scene.item("devicePinField"), QStringLiteral("123456"));
        // Differs from the first field in the last digit only: both are six digits long, so just
        // the comparison can refuse them.
        scene.type(scene.item("devicePinRepeat"), QStringLiteral("123457"));
        scene.click(scene.item("devicePinWith"));
        EXPECT_EQ(textOf(scene, "devicePinError"),
            QStringLiteral("Введите шесть цифр PIN и совпадающее подтверждение."));
        EXPECT_EQ(pins, 0);
        // Enter in the first field goes on to the second; Enter in the last one saves.
        scene.item("devicePinField")->setProperty("text", QStringLiteral("123457"));
        // The first field now equals the second, so the PIN could be saved. The first Enter must
        // still only move the focus, and pins stays 0 until the second Enter.
        scene.click(scene.item("devicePinField"));
        scene.press(Qt::Key_Return);
        EXPECT_TRUE(scene.item("devicePinRepeat")->hasActiveFocus());
        EXPECT_EQ(pins, 0);
        scene.press(Qt::Key_Return);
        EXPECT_TRUE(spinUntil([&] { return pins == 1; }));
    }
}

// Escape steps back as "Вернуться" does: the dialog closes and nothing is set up.
TEST(DevicePinSetupDialog, EscapeStepsBack)
{
    devices::PinSetupPort port;
    port.status = []() -> QCoro::Task<pin::PinProtocolStatus> { co_return {}; };
    port.pinStarted = [] { return false; };
    port.pendingUnprotected = [] { return false; };
    port.withPin = [](std::string) -> QCoro::Task<bool> { co_return true; };
    port.withoutPin = []() -> QCoro::Task<bool> { co_return true; };
    port.cancel = [] {};
    devices::DevicePinSetupDialogModel model(std::move(port));
    // The spy is on the model: its closed signal carries whether a protection was set up.
    QSignalSpy closed(&model, &devices::DevicePinSetupDialogModel::closed);
    QmlScene scene("import QtQuick\nimport App.Devices\nItem { id: frame; property var m\n"
                   "DevicePinSetupDialog { dialogModel: frame.m; visible: true } }",
        {420, 720}, {{"m", QVariant::fromValue(&model)}});
    scene.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
    ASSERT_TRUE(spinUntil([&] { return !model.busy(); }));
    auto *dialog = scene.root()->findChild<QObject *>(QStringLiteral("devicePinSetupDialog"));
    ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
    scene.press(Qt::Key_Escape);
    // Checked without waiting, as the key press itself has to emit the signal; the ASSERT also
    // guards the index below.
    ASSERT_EQ(closed.size(), 1);
    EXPECT_FALSE(closed[0][0].toBool());
    // The dialog may still play its closing transition, so its disappearance is waited for.
    EXPECT_TRUE(spinUntil([&] { return !dialog->property("visible").toBool(); }));
}

// Escape goes back as the arrow does, with no click anywhere first: from the name page at once
// (from its scanner page first to the name page),
// from the code page at once or, once this device holds an identity, through the arrow's question.
TEST(NewDeviceLinkScreen, EscapeGoesBackAsTheArrowDoes)
{
    {
        devices::NewDeviceLinkScreenModel model(nullptr);
        QmlScene scene(page("NewDeviceLinkScreen", 1.0), {420, 700},
            {{"screenModel", QVariant::fromValue(&model)}});
        scene.window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
        QSignalSpy back(scene.root(), SIGNAL(back()));
        scene.press(Qt::Key_Escape);
        // The first of three Escapes. The second closes only the scanner's page and leaves the
        // count at 1; the third, back on the name page, makes it 2.
        EXPECT_EQ(back.size(), 1);

        // Over the page, the scanner's page ("QR-код компьютера") leaves first, as its arrow does.
        scene.click(scene.item("newDeviceScan"));
        auto *scanner = scene.root()->findChild<QObject *>(QStringLiteral("newDeviceScanner"));
        ASSERT_TRUE(scanner);
        ASSERT_TRUE(spinUntil([&] { return scanner->property("opened").toBool(); }));
        scene.press(Qt::Key_Escape);
        EXPECT_TRUE(spinUntil([&] { return !scanner->property("visible").toBool(); }));
        EXPECT_EQ(back.size(), 1);
        scene.press(Qt::Key_Escape);
        EXPECT_EQ(back.size(), 2);
    }
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "an identity" : "no identity");
        // A copy that can change, since the port writes through the pointer while held keeps the
        // case of this round.
        bool identity = held;
        devices::NewDeviceSessionScreenModel model(
            shownLink(&identity), QStringLiteral("Рабочий"), QString());
        model.setPollInterval(60'000);
        QmlScene scene(page("NewDeviceSessionScreen", 1.0), {420, 720},
            {{"screenModel", QVariant::fromValue(&model)}});
        scene.window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
        ASSERT_TRUE(spinUntil([&] { return visible(scene, "newDeviceCode"); }));
        QSignalSpy closed(scene.root(), SIGNAL(closed()));
        scene.press(Qt::Key_Escape);
        auto *dialog = scene.root()->findChild<QObject *>(QStringLiteral("newDeviceLeaveDialog"));
        ASSERT_TRUE(dialog);
        if (held) {
            ASSERT_TRUE(spinUntil([&] { return dialog->property("opened").toBool(); }));
            // The question is open and unanswered, so the page must not have closed yet.
            EXPECT_EQ(closed.size(), 0);
        } else {
            // Without an identity there is nothing to lose: the page closes within the key press
            // and the dialog never shows.
            EXPECT_EQ(closed.size(), 1);
            EXPECT_FALSE(dialog->property("visible").toBool());
        }
    }
}
