// The whole program behind its PIN gate, against the stand-in server and the real PIN library:
// the first start offers a PIN, the PIN is set, a restart asks for it on the pad, idling past the
// auto-lock minutes locks at the next input, and the host's lock request locks. A device
// without PIN opens silently, ignores host locks, and its offline guard locks it.
#include "app_fixture.h"
#include "core/desktop/desktop_session.h"
#include "features/pin/application/pin_offline_guard.h"
#include "features/pin/data/pin_native_client.h"
#include "features/pin/presentation/pin_gate_locker.h"
#include "features/pin/presentation/pin_gate_model.h"
#include "features/settings/application/settings_providers.h"
#include "history_pin_wiring.h"
#include "pin_gate_host.h"
#include "qml_scene.h"
#include "root_controller.h"
#include "stand_in_server.h"

#include <QKeyEvent>

using app_testing::AppFixture;
using app_testing::QmlScene;

namespace {

const QByteArray kFrame = R"(
import QtQuick
import App.Root
Item {
    property RootController controller
    ZemaroApp { anchors.fill: parent; controller: parent.controller }
})";

StandInServer &server()
{
    return StandInServer::shared();
}

// One program run: the root view over the container of the fixture's current "process".
struct ProgramRun
{
    explicit ProgramRun(core::state::Container &container)
        : controller(container)
        , scene(kFrame, {480, 720}, {{"controller", QVariant::fromValue(&controller)}})
    { }

    bool shown(const char *name)
    {
        auto *item = scene.item(name);
        return item && item->isVisible();
    }
    QString title()
    {
        auto *item = scene.item("pinGateTitle");
        return item && item->isVisible() ? item->property("text").toString() : QString();
    }
    app::PinGateHost *host()
    {
        auto *gate = scene.item("pinGate");
        auto *model = gate ? gate->property("gateModel").value<pin::PinGateModel *>() : nullptr;
        return model ? qobject_cast<app::PinGateHost *>(model->parent()) : nullptr;
    }

    app::RootController controller;
    QmlScene scene;
};

class PinGateAppTest : public AppFixture
{
protected:
    void SetUp() override
    {
        server().reset();
        pinSessionOpen = false;
        realHistoryKey = true;
        AppFixture::SetUp();
        wire();
        stored = storeAccount(true);
        server().addAccount(QString::fromStdString(stored->id),
            QString::fromStdString(std::string(stored->deviceSecret.text())));
    }

    // What a start of the program installs, over the stand-in server and the real PIN library.
    void wire()
    {
        core::state::Container &c = container();
        c.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
        c.overrideWith(pin::pinNativeClientProvider, [](core::state::Ref &) {
            return std::make_shared<pin::PinNativeClient>(VESK_PIN_LIBRARY);
        });
        c.overrideWithValue(
            pin::pinIdleNowProvider, std::make_shared<pin::PinIdleNow>([this] { return now; }));
        pin::installPinCleanupSteps(c);
        app::installHistoryPinAccess(c);
    }

    // A new process over the same keychain and server.
    void restart()
    {
        const auto kept = keychain;
        reset();
        keychain = kept;
        useKeychain(kept);
        wire();
    }

    // The history key opened under the session's local key (the home shows only then).
    bool historyOpen()
    {
        const auto holder = container().read(history::historyKeyProvider);
        const auto *key = holder->state().value();
        return key && *key && (*key)->accountId() == stored->id;
    }

    void keyPress(QmlScene &scene)
    {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier);
        QCoreApplication::sendEvent(&scene.window(), &press);
        scene.settleLayout();
    }

    void advanceMinutes(int minutes)
    {
        now = core::UtcTime::fromMicroseconds(
            now.microsecondsSinceEpoch() + std::int64_t(minutes) * 60'000'000);
    }

    std::optional<accounts::StoredAccount> stored;
    core::UtcTime now = core::UtcTime::now();
};

} // namespace

TEST_F(PinGateAppTest, SetUpUnlockIdleAndHostLocksOfTheWholeProgram)
{
    {
        ProgramRun first(container());
        ASSERT_TRUE(spinUntil([&] { return first.title() == "Установите основной PIN"; },
            std::chrono::milliseconds(20000)));
        EXPECT_FALSE(first.shown("contactsScreen")) << "nothing of the account behind the gate";
        first.scene.screenshot("pin_app_first_start");

        first.scene.type(first.scene.item("pinGateNewPinInput"), "246810");
        first.scene.type(first.scene.item("pinGateRepeatPinInput"), "246811");
        first.scene.click(first.scene.item("pinGateSave"));
        EXPECT_EQ(
            first.scene.item("pinGateError")->property("text").toString(), "Коды не совпадают.");
        first.scene.screenshot("pin_app_first_pin_mismatch");

        first.host()->model()->setRepeatPin("246810");
        first.scene.click(first.scene.item("pinGateSave"));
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
}

TEST_F(PinGateAppTest, ADeviceWithoutPinOpensSilentlyAndItsOfflineGuardLocksIt)
{
    {
        ProgramRun first(container());
        ASSERT_TRUE(spinUntil([&] { return first.title() == "Установите основной PIN"; },
            std::chrono::milliseconds(20000)));
        first.scene.click(first.scene.item("pinGateSkip"));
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

        first.scene.click(first.scene.item("pinGateReload"));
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
