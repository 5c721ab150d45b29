// The whole program behind its PIN gate, against the stand-in server and the real PIN library:
// the first start offers a PIN, the PIN is set, a restart asks for it on the pad, idling past the
// auto-lock minutes locks at the next input, the host's lock request locks, and the PIN is
// changed, given a panic PIN that opens the same screens while its material reaches the server,
// and removed. A device without PIN opens silently, ignores host locks, and its offline guard
// and the return to the foreground lock it when the server says so.
#include "pin_gate_app_fixture.h"

using pin_gate_testing::PinGateAppTest;
using pin_gate_testing::ProgramRun;
using pin_gate_testing::server;

TEST_F(PinGateAppTest, SetUpUnlockLocksChangePanicAndRemovalOfTheWholeProgram)
{
    {
        ProgramRun first(container());
        ASSERT_TRUE(spinUntil([&] { return first.title() == "Установите основной PIN"; },
            std::chrono::milliseconds(20000)));
        EXPECT_FALSE(first.shown("contactsScreen")) << "nothing of the account behind the gate";
        first.scene.screenshot("pin_app_first_start");

        first.scene.type(first.scene.item("pinGateNewPinInput"), "246810");
        first.scene.type(first.scene.item("pinGateRepeatPinInput"), "246811");
        first.click("pinGateSave");
        EXPECT_EQ(
            first.scene.item("pinGateError")->property("text").toString(), "Коды не совпадают.");
        first.scene.screenshot("pin_app_first_pin_mismatch");

        first.host()->model()->setRepeatPin("246810");
        first.click("pinGateSave");
        ASSERT_TRUE(spinUntil(
            [&] { return first.shown("contactsScreen"); }, std::chrono::milliseconds(30000)))
            << first.host()->model()->errorText().toStdString();
        EXPECT_FALSE(first.shown("pinGateScreen"));
        EXPECT_TRUE(historyOpen());
        first.scene.screenshot("pin_app_unlocked_after_setup");
    }

    restart();
    ProgramRun second(container());
    ASSERT_TRUE(spinUntil(
        [&] { return second.title() == "Введите PIN"; }, std::chrono::milliseconds(20000)));
    EXPECT_FALSE(second.shown("contactsScreen"));
    second.scene.screenshot("pin_app_enter_pin");
    for (const char *key : {"pinKey2", "pinKey4", "pinKey6", "pinKey8", "pinKey1", "pinKey0"})
        second.scene.click(second.scene.item(key));
    ASSERT_TRUE(
        spinUntil([&] { return second.shown("contactsScreen"); }, std::chrono::milliseconds(30000)))
        << second.host()->model()->errorText().toStdString();
    EXPECT_TRUE(historyOpen());
    second.scene.screenshot("pin_app_unlocked_with_pad");

    // Five idle minutes: the deadline passes without a timer (the clock moved); the next input
    // locks at once instead of starting a new countdown.
    const auto settings = container().read(settings::settingsControllerProvider);
    settings::AppSettings changed = settings->settings();
    changed.autoLockMinutes = 5;
    ASSERT_TRUE(settle(settings->update(changed)).succeeded());
    keyPress(second.scene);
    EXPECT_TRUE(second.host()->locker()->idleTimer().isActive());
    advanceMinutes(4);
    keyPress(second.scene);
    EXPECT_TRUE(second.shown("contactsScreen")) << "activity moved the deadline";
    advanceMinutes(6);
    keyPress(second.scene);
    ASSERT_TRUE(spinUntil(
        [&] { return second.title() == "Введите PIN"; }, std::chrono::milliseconds(20000)));
    EXPECT_FALSE(second.shown("contactsScreen"));
    second.scene.screenshot("pin_app_idle_locked");

    for (const char *key : {"pinKey2", "pinKey4", "pinKey6", "pinKey8", "pinKey1", "pinKey0"})
        second.scene.click(second.scene.item(key));
    ASSERT_TRUE(spinUntil(
        [&] { return second.shown("contactsScreen"); }, std::chrono::milliseconds(30000)));

    // The host's lock request (screen lock, sleep) locks a protected session.
    emit core::DesktopSession::instance().lockRequested();
    ASSERT_TRUE(spinUntil(
        [&] { return second.title() == "Введите PIN"; }, std::chrono::milliseconds(20000)));
    EXPECT_FALSE(second.shown("contactsScreen"));
    EXPECT_FALSE(second.shown("lockCurtain")) << "the curtain goes once the chats are locked";
    second.scene.screenshot("pin_app_host_locked");
    const QImage lockedScreen = second.scene.window().grabWindow();
    ASSERT_TRUE(unlockWith(second, "246810"));
    // The home is compared once its profile button has the loaded avatar.
    ASSERT_TRUE(spinUntil([&] { return second.shown("profileAvatar"); }));
    const QImage normalHome = second.scene.window().grabWindow();

    // Change the PIN from the settings' entry; the old one no longer opens.
    emit second.controller.rootModel()->pageRequested(QStringLiteral("pinChange"));
    ASSERT_TRUE(spinUntil([&] { return second.shown("pinDialogSave"); }));
    fill(second, "pinDialogCurrentInput", "246810");
    fill(second, "pinDialogNewInput", "135790");
    fill(second, "pinDialogNewRepeatInput", "135790");
    second.click("pinDialogSave");
    ASSERT_TRUE(spinUntil([&] { return second.shown("pinConfirmAccept"); }));
    second.click("pinConfirmAccept");
    ASSERT_TRUE(spinUntil(
        [&] { return !second.shown("pinDialogSave"); }, std::chrono::milliseconds(30000)));
    emit core::DesktopSession::instance().lockRequested();
    ASSERT_TRUE(spinUntil([&] { return second.title() == "Введите PIN"; }));
    ASSERT_FALSE(unlockWith(second, "246810"));
    EXPECT_EQ(second.scene.item("pinGateError")->property("text").toString(), "Неверный PIN.");
    ASSERT_TRUE(unlockWith(second, "135790"));

    // A panic PIN opens the same home as the normal one while its material reaches the server.
    emit second.controller.rootModel()->pageRequested(QStringLiteral("panicPin"));
    ASSERT_TRUE(spinUntil([&] { return second.shown("panicConfigure"); }));
    // The page slides in first.
    ASSERT_TRUE(spinUntil([&] { return !second.visible("navigator")->property("busy").toBool(); }));
    second.click("panicConfigure");
    ASSERT_TRUE(spinUntil([&] { return second.shown("pinDialogPanic"); }));
    fill(second, "pinDialogCurrentInput", "135790");
    fill(second, "pinDialogPanicInput", "975310");
    fill(second, "pinDialogPanicRepeatInput", "975310");
    second.click("pinDialogSave");
    if (second.shown("pinConfirmAccept"))
        second.click("pinConfirmAccept");
    ASSERT_TRUE(spinUntil(
        [&] { return !second.shown("pinDialogSave"); }, std::chrono::milliseconds(30000)));
    second.click("panicPinBack");
    ASSERT_TRUE(spinUntil([&] { return !second.visible("navigator")->property("busy").toBool(); }));
    ASSERT_TRUE(spinUntil([&] { return second.shown("contactsScreen"); }));
    emit core::DesktopSession::instance().lockRequested();
    ASSERT_TRUE(spinUntil([&] { return second.title() == "Введите PIN"; }));
    EXPECT_EQ(second.scene.window().grabWindow(), lockedScreen);
    ASSERT_TRUE(unlockWith(second, "975310"));
    ASSERT_TRUE(spinUntil([&] { return second.shown("profileAvatar"); }));
    EXPECT_EQ(second.scene.window().grabWindow(), normalHome) << "nothing tells a panic unlock";
    const auto panics = server()
                            .control("GET", "/state")
                            .value("state")
                            .toObject()
                            .value("devicePin")
                            .toObject()
                            .value("panics")
                            .toArray();
    ASSERT_EQ(panics.size(), 1);
    EXPECT_EQ(panics[0].toObject().value("material").toObject().value("manifest").toString(),
        "bWFuaWZlc3Q=");
    EXPECT_EQ(materialBuilds, 1);

    // Removing the PIN leaves a device without PIN: the host's lock request then does nothing.
    emit second.controller.rootModel()->pageRequested(QStringLiteral("pinRemove"));
    ASSERT_TRUE(spinUntil([&] { return second.shown("pinDialogSave"); }));
    fill(second, "pinDialogCurrentInput", "135790");
    second.click("pinDialogSave");
    if (second.shown("pinConfirmAccept"))
        second.click("pinConfirmAccept");
    ASSERT_TRUE(
        spinUntil([&] { return !second.shown("pinDialogSave"); }, std::chrono::milliseconds(30000)))
        << (second.shown("pinDialogError")
                   ? second.visible("pinDialogError")->property("text").toString().toStdString()
                   : std::string());
    const auto unprotected = container().read(pin::pinSessionProvider)->session();
    ASSERT_TRUE(unprotected && unprotected->unprotected());
    ASSERT_TRUE(spinUntil([&] { return second.shown("contactsScreen"); }));
    EXPECT_TRUE(historyOpen());
    emit core::DesktopSession::instance().lockRequested();
    second.scene.settleLayout();
    EXPECT_TRUE(second.shown("contactsScreen"));
    EXPECT_EQ(container().read(pin::pinSessionProvider)->session(), unprotected);
    second.scene.screenshot("pin_app_pin_removed");
}

TEST_F(PinGateAppTest, ADeviceWithoutPinOpensSilentlyAndItsOfflineGuardLocksIt)
{
    {
        ProgramRun first(container());
        ASSERT_TRUE(spinUntil([&] { return first.title() == "Установите основной PIN"; },
            std::chrono::milliseconds(20000)));
        first.click("pinGateSkip");
        ASSERT_TRUE(spinUntil(
            [&] { return first.shown("contactsScreen"); }, std::chrono::milliseconds(30000)))
            << first.host()->model()->errorText().toStdString();
        EXPECT_TRUE(historyOpen());
        const auto session = container().read(pin::pinSessionProvider)->session();
        ASSERT_TRUE(session);
        EXPECT_TRUE(session->unprotected());
        EXPECT_FALSE(session->lease());

        // Nothing to lock without secrets: the host's lock request leaves it open.
        emit core::DesktopSession::instance().lockRequested();
        first.scene.settleLayout();
        EXPECT_TRUE(first.shown("contactsScreen"));
        EXPECT_EQ(container().read(pin::pinSessionProvider)->session(), session);

        // The server no longer accepts the device: the guard locks at once and the reloaded
        // gate says why, with the local log-out.
        ASSERT_TRUE(first.host()->offlineGuard());
        server().answerNext("GET", "/api/v2/pin", 401, QJsonObject {{"code", "unauthorized"}}, 2);
        first.host()->offlineGuard()->probeNow();
        ASSERT_TRUE(spinUntil([&] { return first.title() == "Не удалось открыть переписку"; },
            std::chrono::milliseconds(20000)));
        EXPECT_EQ(first.scene.item("pinGateError")->property("text").toString(),
            "Сервер не подтвердил доступ к аккаунту на этом устройстве.");
        EXPECT_TRUE(first.shown("pinGateLogoutControl"));
        EXPECT_FALSE(first.shown("contactsScreen"));
        first.scene.screenshot("pin_app_unprotected_refused");

        first.click("pinGateReload");
        ASSERT_TRUE(spinUntil(
            [&] { return first.shown("contactsScreen"); }, std::chrono::milliseconds(20000)));

        // Back in the foreground, a server that now reports a PIN for the device locks the
        // session without secrets; the reload then finds the device as it really is.
        const auto before = container().read(pin::pinSessionProvider)->session();
        const QJsonObject configured {{"protocolVersion", 1}, {"revision", 2}, {"configured", true},
            {"migrationRequired", false}, {"lockedUntil", QJsonValue()}};
        server().answerNext(
            "GET", "/api/v2/pin", 200, QJsonObject {{"status", configured}, {"ok", true}});
        first.host()->resumed();
        ASSERT_TRUE(spinUntil(
            [&] {
                const auto now = container().read(pin::pinSessionProvider)->session();
                return now && now != before;
            },
            std::chrono::milliseconds(20000)));
        EXPECT_TRUE(before->disposed());
        ASSERT_TRUE(spinUntil(
            [&] { return first.shown("contactsScreen"); }, std::chrono::milliseconds(20000)));
    }

    // The next start asks nothing.
    restart();
    ProgramRun second(container());
    ASSERT_TRUE(
        spinUntil([&] { return second.shown("contactsScreen"); }, std::chrono::milliseconds(20000)))
        << second.host()->model()->errorText().toStdString();
    EXPECT_TRUE(historyOpen());
    EXPECT_TRUE(container().read(pin::pinSessionProvider)->session()->unprotected());
    second.scene.screenshot("pin_app_unprotected_second_start");
}

// On a device with a PIN the alert recipients open with the normal PIN: every call of the set-up
// carries the grant that PIN gave, the pool's readiness query among them.
TEST_F(PinGateAppTest, TheAlertRecipientsOpenWithTheNormalPinOnAProtectedDevice)
{
    ProgramRun run(container());
    ASSERT_TRUE(spinUntil([&] { return run.title() == "Установите основной PIN"; },
        std::chrono::milliseconds(20000)));
    // Both pages start with the keyboard in their first PIN field.
    const auto hasKeyboard = [&](const char *name) {
        return spinUntil([&] {
            auto *field = run.visible(name);
            return field && field->hasActiveFocus();
        });
    };
    EXPECT_TRUE(hasKeyboard("pinGateNewPinInput"));
    run.scene.type(run.scene.item("pinGateNewPinInput"), "246810");
    run.scene.type(run.scene.item("pinGateRepeatPinInput"), "246810");
    run.click("pinGateSave");
    ASSERT_TRUE(
        spinUntil([&] { return run.shown("contactsScreen"); }, std::chrono::milliseconds(30000)));

    emit run.controller.rootModel()->pageRequested(QStringLiteral("emergencySettings"));
    ASSERT_TRUE(spinUntil([&] { return run.shown("emergencyPinField"); }));
    ASSERT_TRUE(spinUntil([&] { return !run.visible("navigator")->property("busy").toBool(); }));
    EXPECT_TRUE(hasKeyboard("emergencyPinField"));
    fill(run, "emergencyPinField", "246810");
    run.click("emergencyOpen");
    auto *model
        = run.visible("emergencySettingsScreen")->property("screenModel").value<QObject *>();
    ASSERT_TRUE(model);
    EXPECT_TRUE(spinUntil(
        [&] { return model->property("opened").toBool(); }, std::chrono::milliseconds(30000)))
        << model->property("errorText").toString().toStdString();
    EXPECT_EQ(model->property("errorText").toString(), QString());
    EXPECT_TRUE(spinUntil([&] { return run.shown("emergencyAdd"); }));
    run.scene.screenshot("pin_app_alert_recipients_open");
}
