/*
 * Shows the root QML frame over a RootController and checks, by object name, which screens,
 * dialogs and overlays appear. A test seeds the keychain or overrides providers first, then builds
 * the controller from the container, then the scene, which holds a plain pointer to the controller
 * and is therefore declared after it and destroyed before it. States that are awkward to reach
 * through the account are set straight on the root model with RootInputs. Since loading and page
 * transitions take time, the tests spin until an item is shown, and wait for the navigator to be
 * idle before clicking on a new page.
 */
#include "../features/calls/permissions/permissions_fakes.h"
#include "app_fixture.h"
#include "core/desktop/desktop_color_scheme.h"
#include "features/photos/profile/profile.h"
#include "features/photos/profile/profile_providers.h"
#include "features/pin/application/pin_providers.h"
#include "features/settings/application/settings_providers.h"
#include "keychain_failure_store.h"
#include "root_controller.h"
#include "root_frame.h"

#include <QFont>
#include <QQuickItem>

using app::RootInputs;
using app_testing::AppFixture;
using app_testing::kRootFrame;
using app_testing::QmlScene;
using Load = app::RootInputs::AccountLoad;
using Fault = core::MemoryKeyValueStore::Fault;
using Op = core::MemoryKeyValueStore::Operation;

namespace {

const char kAvatar[] = "0b5e3c1a-7d2f-4e8a-9b6c-1f2e3d4c5b6a";

class ZemaroAppTest : public AppFixture
{
};

// The own profile as the server holds it; each load reads it afresh.
class ServerProfile final : public photos::ProfileGateway
{
public:
    QCoro::Task<photos::Profile> load() override
    {
        // Thrown inside a coroutine, so the failure comes out where the load is awaited, as a lost
        // connection would.
        if (unreachable)
            throw photos::ProfileFailure("Нет связи с сервером.");
        // The copy is what gets moved out, so the member stays whole for the next load and for the
        // test to edit.
        auto copy = profile;
        co_return copy;
    }
    // Without a co_ keyword this is an ordinary function, so the exception leaves at the call
    // itself; the same holds for the two avatar methods below.
    QCoro::Task<photos::Profile> updateDisplayName(std::optional<std::string>) override
    {
        throw photos::ProfileFailure("не в этом тесте");
    }
    QCoro::Task<photos::Profile> updateAvatar(std::vector<std::uint8_t>) override
    {
        throw photos::ProfileFailure("не в этом тесте");
    }
    QCoro::Task<photos::Profile> deleteAvatar() override
    {
        throw photos::ProfileFailure("не в этом тесте");
    }

    // Edited by the tests between loads through their shared pointer; the app sees an edit when it
    // loads again.
    photos::Profile profile;
    // While true, load() fails whatever the profile holds.
    bool unreachable = false;
};

// The desktop's appearance as the test sets it.
class FakeColorScheme final : public core::DesktopColorScheme
{
public:
    bool dark() const override { return m_dark; }
    void set(bool dark)
    {
        // Setting the present value again is silent, so the signal stands for a real change.
        if (dark == m_dark)
            return;
        // Stored before the signal, because a directly connected slot may call dark() at once and
        // must get the new value.
        m_dark = dark;
        emit darkChanged();
    }

private:
    bool m_dark = false;
};

QString textOf(QmlScene &scene, const char *name)
{
    auto *item = scene.item(name);
    return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
}

} // namespace

TEST_F(ZemaroAppTest, ShowsTheHomeOfTheAccountState)
{
    const struct
    {
        const char *why;
        // Runs after the reset and before the controller exists, so the state is in place for the
        // first read of the account.
        std::function<void(ZemaroAppTest &)> seed;
        const char *home;
    } cases[] = {
        {"no account", [](auto &) {}, "registrationScreen"},
        {"pending registration", [](auto &t) { t.storeAccount(false); }, "registrationScreen"},
        {"active account", [](auto &t) { t.storeAccount(true); }, "contactsScreen"},
        {"unfinished log-out", [](auto &t) { t.storeLogoutMarker(t.storeAccount(true).id, false); },
            "logoutRecoveryScreen"},
        {"unreadable keychain",
            [](auto &t) {
                // The fault is tied to the log-out marker's key alone: failing to read that one
                // entry is enough to bring up the error page instead of registration.
                t.keychain->injectAlways(
                    Op::Read, Fault::Fail, accounts::SecureAccountStore::kLogoutKey);
            },
            "storageErrorPage"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Each case starts from a fresh fixture; otherwise the account stored by one row would
        // decide the home of the next.
        reset();
        c.seed(*this);
        app::RootController controller(container());
        QmlScene scene(kRootFrame, {480, 600}, {{"controller", QVariant::fromValue(&controller)}});
        // A home that does not appear ends the whole test here, so later rows are not tried; the
        // trace names the row.
        ASSERT_TRUE(spinUntil([&] { return shown(scene, c.home); }));
    }
}

TEST_F(ZemaroAppTest, TheStorageErrorPageShowsItsCodeAndReadsAgain)
{
    // The fault stays in force for repeated reads until clearFaults(), so the page cannot
    // disappear through a later read that happens to succeed.
    keychain->injectAlways(Op::Read, Fault::Fail, accounts::SecureAccountStore::kLogoutKey);
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 600}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "storageErrorPage"); }));
    EXPECT_EQ(scene.item("storageErrorText")->property("text").toString(),
        QStringLiteral("Не удалось прочитать защищённое хранилище. Данные не удалены."));
    EXPECT_EQ(scene.item("storageErrorCode")->property("text").toString(),
        QStringLiteral("Код диагностики: STORAGE_PLATFORM_ERROR"));
    scene.screenshot("root_storage_error");

    // Cleared before the click, since the retry reads the keychain again. No account was stored,
    // so a successful read leads to registration.
    keychain->clearFaults();
    scene.click(scene.item("storageErrorRetry"));
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "registrationScreen"); }));
}

TEST_F(ZemaroAppTest, TheStorageErrorPageNamesEachFailureByItsCode)
{
    const struct
    {
        const char *why;
        // Either swaps the whole keychain or damages one stored entry. It has to come before the
        // controller is built, so that the first read already meets the failure.
        std::function<void(ZemaroAppTest &)> breakIt;
        const char *code;
    } cases[] = {
        {"no Secret Service",
            [](auto &t) {
                t.useKeychain(std::make_shared<app_testing::FailingKeychain>(
                    core::keychain_status::kNoService));
            },
            "STORAGE_PLUGIN_UNAVAILABLE"},
        {"locked keyring",
            [](auto &t) {
                t.useKeychain(std::make_shared<app_testing::FailingKeychain>(
                    core::keychain_status::kAccessDenied));
            },
            "STORAGE_PLATFORM_ERROR"},
        {"stored account malformed",
            [](auto &t) { t.keychain->put(accounts::SecureAccountStore::kAccountKey, "{\"v\":"); },
            "STORAGE_FORMAT_INVALID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        reset();
        c.breakIt(*this);
        app::RootController controller(container());
        QmlScene scene(kRootFrame, {480, 600}, {{"controller", QVariant::fromValue(&controller)}});
        ASSERT_TRUE(spinUntil([&] { return shown(scene, "storageErrorPage"); }));
        // The label is the same for the three rows and the code alone tells them apart, so the
        // full text is compared.
        EXPECT_EQ(scene.item("storageErrorCode")->property("text").toString(),
            QStringLiteral("Код диагностики: ") + QString::fromLatin1(c.code));
    }
}

TEST_F(ZemaroAppTest, FollowsTheThemeAndTextScaleOfTheSettings)
{
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 600}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "registrationScreen"); }));
    // Looks the item up and reads its font on each call, so the same lambda serves before and
    // after the change.
    const auto fontSize = [&] {
        return scene.item("registrationSubtitle")->property("font").value<QFont>().pixelSize();
    };
    // The size before any change is the base for the scaled value expected below.
    EXPECT_EQ(fontSize(), 14);
    EXPECT_FALSE(controller.rootModel()->dark());

    const auto settings = container().read(settings::settingsControllerProvider);
    // Starts from a copy of the current settings, so the update changes the scale and the theme
    // and leaves the rest as it was.
    settings::AppSettings larger = settings->settings();
    larger.textScale = 1.3;
    larger.theme = settings::ThemePreference::Dark;
    ASSERT_TRUE(settle(settings->update(larger)).succeeded());
    // The new scale has to pass through the bindings and the layout before the font is read again.
    scene.settleLayout();
    // 14 × 1.3 is 18.2, and QFont keeps its pixel size as a whole number, hence 18.
    EXPECT_EQ(fontSize(), 18) << "14 × 1.3, on top of the system's own scaling";
    EXPECT_TRUE(controller.rootModel()->dark());
    scene.screenshot("registration_dark_large_text");
}

// The desktop switches between light and dark while the program runs: the "system" theme
// follows at once, a forced one stays.
TEST_F(ZemaroAppTest, TheSystemThemeFollowsTheDesktopWhileRunning)
{
    const auto desktop = std::make_shared<FakeColorScheme>();
    // Overridden before the controller is built, so that it picks up this object; the test keeps
    // its own pointer to flip the appearance later.
    container().overrideWithValue<core::DesktopColorScheme>(
        core::desktopColorSchemeProvider, desktop);
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 600}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "registrationScreen"); }));
    // Reads the colour actually painted, not the model's flag. QColor lightness runs from 0 to
    // 255, so below 128 counts as dark.
    const auto backgroundIsDark = [&] {
        auto *background = scene.item("zemaroApp")->property("background").value<QQuickItem *>();
        return background->property("color").value<QColor>().lightness() < 128;
    };
    const auto settings = container().read(settings::settingsControllerProvider);
    // ASSERT in here returns from the lambda, not from the test; a failed update is recorded and
    // the step's own checks still run.
    const auto choose = [&](settings::ThemePreference theme) {
        auto chosen = settings->settings();
        chosen.theme = theme;
        ASSERT_TRUE(settle(settings->update(chosen)).succeeded());
    };

    // The steps share one running program and are not reset, so their order matters: each starts
    // from the theme and the desktop state the previous one left.
    const struct
    {
        const char *why;
        settings::ThemePreference theme;
        bool desktopDark;
        bool dark;
    } steps[] = {
        {"system, desktop light", settings::ThemePreference::System, false, false},
        {"system, desktop turns dark", settings::ThemePreference::System, true, true},
        {"system, desktop turns light", settings::ThemePreference::System, false, false},
        {"dark, desktop light", settings::ThemePreference::Dark, false, true},
        {"dark, desktop turns dark and light again", settings::ThemePreference::Dark, true, true},
        {"light, desktop dark", settings::ThemePreference::Light, true, false},
        {"back to system while the desktop is dark", settings::ThemePreference::System, true, true},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.why);
        choose(step.theme);
        // Comes after the theme is chosen. In the last step the desktop is already dark from the
        // step before, so this call emits nothing and the switch back to the system theme must
        // pick up the dark state by itself.
        desktop->set(step.desktopDark);
        // The forced dark theme goes through both changes: the desktop turns dark, then light, and
        // the result must still be dark. It also leaves the desktop light, so the next step brings
        // a real change to dark.
        if (step.theme == settings::ThemePreference::Dark && step.desktopDark)
            desktop->set(false);
        EXPECT_EQ(controller.rootModel()->dark(), step.dark);
        // The model and the painted background are checked apart, so a binding that has lost the
        // model's change would show here.
        EXPECT_EQ(backgroundIsDark(), step.dark);
    }
}

TEST_F(ZemaroAppTest, LaysTheVeilAndTheCurtainOverTheHome)
{
    storeAccount(true);
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 600}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "contactsScreen"); }));
    EXPECT_FALSE(shown(scene, "busyVeil"));
    scene.screenshot("root_home_placeholder");

    // Describes an open, active account directly, with the PIN session belonging to the same
    // account id, so that busy is what brings up the veil.
    RootInputs active {.load = Load::Loaded,
        .hasAccount = true,
        .accountActive = true,
        .accountId = "a1",
        .busy = true,
        .pinSessionAccountId = QString("a1")};
    controller.rootModel()->setInputs(active);
    EXPECT_TRUE(shown(scene, "busyVeil"));
    scene.screenshot("root_busy_veil");

    // Busy is taken back before the curtain is set, so the curtain is checked by itself.
    active.busy = false;
    active.curtain = true;
    controller.rootModel()->setInputs(active);
    EXPECT_TRUE(shown(scene, "lockCurtain"));
    EXPECT_EQ(scene.item("lockCurtainText")->property("text").toString(),
        QStringLiteral("Приложение заблокировано"));
    scene.screenshot("root_lock_curtain");
}

// The prompt about call permissions may open over the registration page too, but never while
// the account is busy or behind the lock curtain.
TEST_F(ZemaroAppTest, TheCallPermissionPromptOpensOnlyWhereTheRootAllowsIt)
{
    enum class Seen { Registration, Home, Curtain, Busy };
    const struct
    {
        const char *why;
        Seen seen;
        bool asks;
    } cases[] = {
        {"no account yet", Seen::Registration, true},
        {"the open account's home", Seen::Home, true},
        {"behind the lock curtain", Seen::Curtain, false},
        {"while the account is busy", Seen::Busy, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        reset();
        const auto permissions = std::make_shared<calls::test::ScriptedPermissions>();
        // The scripted answer reports the notifications permission as needed, so there is a reason
        // to prompt in each case and only the root's state decides.
        permissions->answer = calls::test::needing({{calls::CallPermission::notifications, false}});
        container().overrideWithValue<calls::CallPermissionsGateway>(
            calls::callPermissionsGatewayProvider, permissions);
        // The registration case keeps this value: loading is over and there is no account. The
        // other cases replace it.
        RootInputs inputs {.load = Load::Loaded};
        if (c.seen != Seen::Registration) {
            // The stored account's real id goes into the inputs, so they agree with what the
            // controller itself has loaded.
            const QString id = QString::fromStdString(storeAccount(true).id);
            inputs = {.load = Load::Loaded,
                .hasAccount = true,
                .accountActive = true,
                .accountId = id,
                .busy = c.seen == Seen::Busy,
                .curtain = c.seen == Seen::Curtain,
                .pinSessionAccountId = id};
        }
        app::RootController controller(container());
        // The load must be over before the inputs are set by hand, or its result could arrive
        // later and replace them.
        ASSERT_TRUE(spinUntil([&] { return accountLoaded(); }));
        controller.rootModel()->setInputs(inputs);
        // Built after the inputs are set, so the frame starts in the state under test; with the
        // curtain or busy set later, the prompt might already have opened.
        QmlScene scene(kRootFrame, {480, 600}, {{"controller", QVariant::fromValue(&controller)}});
        // A prompt that is expected ends the wait as soon as it shows, so ten seconds costs
        // nothing. One that must not open uses up its whole wait, so that is kept to one second.
        const bool asked = spinUntil([&] { return shown(scene, "callPermissionsDialog"); },
            std::chrono::milliseconds(c.asks ? 10'000 : 1'000));
        // Shows that the permissions were really checked; without this, a prompt that stayed away
        // because nobody asked would pass the two negative cases.
        EXPECT_GT(permissions->checks, 0);
        EXPECT_EQ(asked, c.asks);
    }
}

TEST_F(ZemaroAppTest, ThePinEntriesOfTheSettingsOpenTheirDialogsAndThePanicPage)
{
    const auto account = storeAccount(true);
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 640}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "contactsScreen"); }));
    // A device without PIN: set-up is offered, change is not.
    container()
        .read(pin::pinSessionProvider)
        ->unlockUnprotected(pin::PinUnprotectedAccess {
            {account.id, "7d1c5a2e-0c4b-4a8e-8f3e-1a2b3c4d5e6f", 2, "vesk/pin/1/x"},
            core::SecretBytes::random(32), {}, false});

    // Emits the model's own signal, which takes the place of clicking through the settings page to
    // reach the entry.
    emit controller.rootModel()->pageRequested(QStringLiteral("pinChange"));
    scene.settleLayout();
    // With no PIN to change, the request ends in a notice that the state has changed, not in an
    // entry form.
    EXPECT_TRUE(shown(scene, "pinStateChangedText"));
    scene.click(scene.item("pinStateChangedClose"));

    emit controller.rootModel()->pageRequested(QStringLiteral("pinSetup"));
    scene.settleLayout();
    EXPECT_TRUE(shown(scene, "pinDialogNew"));
    // There is no current PIN on this device, so the set-up dialog must not ask for one.
    EXPECT_FALSE(shown(scene, "pinDialogCurrent"));
    scene.click(scene.item("pinDialogCancel"));
    EXPECT_FALSE(shown(scene, "pinDialogNew"));

    emit controller.rootModel()->pageRequested(QStringLiteral("panicPin"));
    // This entry opens a page, not a dialog, so the test spins until it appears instead of
    // settling the layout once.
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "panicPinPage"); }));
    EXPECT_TRUE(shown(scene, "panicSetPin"));
    EXPECT_FALSE(shown(scene, "panicConfigure"));
    container().read(pin::pinSessionProvider)->lock();
}

TEST_F(ZemaroAppTest, TheSettingsProfileRowOpensTheProfile)
{
    storeAccount(true);
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 600}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "contactsScreen"); }));
    auto *frame = scene.item("zemaroApp");
    ASSERT_TRUE(frame);
    // Calls the QML function by name, with its argument wrapped in a QVariant as untyped QML
    // parameters require. The result is not checked here: if the call failed, the wait below would
    // run out.
    QMetaObject::invokeMethod(frame, "openPage", Q_ARG(QVariant, QStringLiteral("profile")));
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "profileScreen"); }));
    // A page in its push transition takes no input.
    ASSERT_TRUE(spinUntil([&] { return !scene.item("navigator")->property("busy").toBool(); }));
    scene.click(scene.item("profileBack"));
    ASSERT_TRUE(spinUntil([&] { return !shown(scene, "profileScreen"); }));
}

TEST_F(ZemaroAppTest, TheHomesProfileButtonShowsTheOwnAvatarAndFollowsTheProfilePage)
{
    const auto account = storeAccount(true);
    auto profile = std::make_shared<ServerProfile>();
    profile->profile = {account.id, account.nickname, std::string("Анна"),
        core::UtcTime::parse("2024-12-31T23:30:00Z"), std::string(kAvatar)};
    // The factory hands out the test's own object, so the edits made to it later are what the app
    // loads next.
    container().overrideWith(photos::profileGatewayProvider,
        [profile](
            core::state::Ref &) -> std::shared_ptr<photos::ProfileGateway> { return profile; });
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 600}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "contactsScreen"); }));
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "profileAvatar"); }));
    // The pointer is kept across the visit to the profile page, so the later checks ask this same
    // item to update in place.
    auto *avatar = scene.item("profileAvatar");
    EXPECT_EQ(avatar->property("userId").toString(), QString::fromStdString(account.id));
    EXPECT_EQ(avatar->property("displayName").toString(), QStringLiteral("Анна"));
    EXPECT_EQ(avatar->property("avatarId").toString(), QString::fromLatin1(kAvatar));

    // A name changed on the profile page shows on the button once the page closes.
    profile->profile.displayName = "Анна Кузнецова";
    // Name and avatar change together before the page is opened, so the load made there brings
    // both.
    profile->profile.avatarId.reset();
    scene.click(scene.item("openProfile"));
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "profileScreen"); }));
    ASSERT_TRUE(spinUntil([&] { return !scene.item("navigator")->property("busy").toBool(); }));
    scene.click(scene.item("profileBack"));
    // The refreshed name marks the arrival of the new profile; the avatar id belongs to the same
    // profile and can then be read without another wait.
    ASSERT_TRUE(spinUntil([&] {
        return avatar->property("displayName").toString() == QStringLiteral("Анна Кузнецова");
    }));
    // A profile without an avatar gives the item an empty id, so the earlier one must not linger.
    EXPECT_EQ(avatar->property("avatarId").toString(), QString());
}

// While the account is busy the profile page's back does nothing, by its arrow or by Escape.
TEST_F(ZemaroAppTest, TheProfilePageStaysWhileTheAccountIsBusy)
{
    const auto account = storeAccount(true);
    auto profile = std::make_shared<ServerProfile>();
    profile->profile = {account.id, account.nickname, std::nullopt,
        core::UtcTime::parse("2024-12-31T23:30:00Z"), std::nullopt};
    container().overrideWith(photos::profileGatewayProvider,
        [profile](
            core::state::Ref &) -> std::shared_ptr<photos::ProfileGateway> { return profile; });
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 600}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "openProfile"); }));
    scene.click(scene.item("openProfile"));
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "profileScreen"); }));
    ASSERT_TRUE(spinUntil([&] { return !scene.item("navigator")->property("busy").toBool(); }));

    const auto id = QString::fromStdString(account.id);
    // Same account, still active, with its PIN session in place: busy is the difference from the
    // state in which the page was opened.
    RootInputs inputs {.load = Load::Loaded,
        .hasAccount = true,
        .accountActive = true,
        .accountId = id,
        .busy = true,
        .pinSessionAccountId = id};
    controller.rootModel()->setInputs(inputs);
    // Checked before the key press, so that Escape is known to meet a page that has already been
    // told it is busy.
    EXPECT_TRUE(scene.item("profileScreen")->property("accountBusy").toBool());
    scene.press(Qt::Key_Escape);
    EXPECT_TRUE(shown(scene, "profileScreen"));

    // The same inputs with busy lifted: the page must drop its flag again, not stay blocked.
    inputs.busy = false;
    controller.rootModel()->setInputs(inputs);
    EXPECT_FALSE(scene.item("profileScreen")->property("accountBusy").toBool());
}

// The settings open on the own profile: its avatar, name and @nickname, or a placeholder until
// the profile loads; the tile opens the profile page and follows a change made there.
TEST_F(ZemaroAppTest, TheSettingsBeginWithTheOwnProfileTile)
{
    const auto account = storeAccount(true);
    auto profile = std::make_shared<ServerProfile>();
    profile->profile = {account.id, account.nickname, std::nullopt,
        core::UtcTime::parse("2024-12-31T23:30:00Z"), std::string(kAvatar)};
    // Set before the controller exists, so the first load already fails and the tile has nothing
    // but its placeholder texts to show.
    profile->unreachable = true;
    container().overrideWith(photos::profileGatewayProvider,
        [profile](
            core::state::Ref &) -> std::shared_ptr<photos::ProfileGateway> { return profile; });
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 720}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "contactsScreen"); }));
    // A page can be visible while its transition is still running, so the waits below pair this
    // with shown().
    const auto settled = [&] { return !scene.item("navigator")->property("busy").toBool(); };
    scene.click(scene.item("openSettings"));
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "profileTile") && settled(); }));
    EXPECT_EQ(textOf(scene, "profileTileName"), QStringLiteral("Мой профиль"));
    EXPECT_EQ(textOf(scene, "profileTileNickname"), QStringLiteral("Имя и фото"));
    EXPECT_TRUE(shown(scene, "profileTilePlaceholder"));
    // The avatar item must not exist at all yet, which is stricter than being hidden.
    EXPECT_FALSE(scene.item("settingsProfileAvatar"));
    scene.screenshot("settings_profile_tile_placeholder");

    // Loaded without a display name: the nickname stands for the name.
    profile->unreachable = false;
    scene.click(scene.item("profileTile"));
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "profileScreen") && settled(); }));
    scene.click(scene.item("profileBack"));
    // The avatar is created once a profile is there, so its appearance marks the end of the
    // placeholder.
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "settingsProfileAvatar"); }));
    const QString nickname = QString::fromStdString(account.nickname);
    EXPECT_EQ(textOf(scene, "profileTileName"), nickname);
    EXPECT_EQ(textOf(scene, "profileTileNickname"), "@" + nickname);

    // A name given on the profile page shows once the page closes.
    profile->profile.displayName = "Анна Кузнецова";
    // The previous page may still be sliding away, and a click during the transition would be
    // lost.
    ASSERT_TRUE(spinUntil([&] { return settled(); }));
    scene.click(scene.item("profileTile"));
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "profileScreen") && settled(); }));
    scene.click(scene.item("profileBack"));
    ASSERT_TRUE(spinUntil(
        [&] { return textOf(scene, "profileTileName") == QStringLiteral("Анна Кузнецова"); }));
    // The display name takes over the first line; the second keeps the nickname.
    EXPECT_EQ(textOf(scene, "profileTileNickname"), "@" + nickname);
    auto *avatar = scene.item("settingsProfileAvatar");
    EXPECT_EQ(avatar->property("userId").toString(), QString::fromStdString(account.id));
    EXPECT_EQ(avatar->property("avatarId").toString(), QString::fromLatin1(kAvatar));
    EXPECT_EQ(avatar->property("size").toReal(), 56);
    EXPECT_FALSE(shown(scene, "profileTilePlaceholder"));
    scene.screenshot("settings_profile_tile");

    // At the largest text size and in the wide window the tile keeps its texts whole.
    auto settings = container().read(settings::settingsControllerProvider);
    settings::AppSettings largest = settings->settings();
    largest.textScale = 1.3;
    ASSERT_TRUE(settle(settings->update(largest)).succeeded());
    scene.settleLayout();
    auto *name = scene.item("profileTileName");
    // Text sets truncated when it had to elide, so false means the name is painted in full.
    EXPECT_FALSE(name->property("truncated").toBool());
    scene.screenshot("settings_profile_tile_largest_text");
    scene.window().resize(1100, 720);
    // The root item is resized along with the window, so the layout is computed for the new width.
    scene.root()->setSize(QSizeF(1100, 720));
    scene.settleLayout();
    scene.screenshot("settings_profile_tile_wide");
}

namespace {

TEST_F(ZemaroAppTest, ThePanicPagesRecipientsRowOpensTheAlertSettingsUntilTheSessionGoes)
{
    const auto account = storeAccount(true);
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 640}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "contactsScreen"); }));
    // Opens a session for a device without PIN, under the stored account's id; the recipients row
    // and the later lock() both depend on it.
    container()
        .read(pin::pinSessionProvider)
        ->unlockUnprotected(pin::PinUnprotectedAccess {
            {account.id, "7d1c5a2e-0c4b-4a8e-8f3e-1a2b3c4d5e6f", 2, "vesk/pin/1/x"},
            core::SecretBytes::random(32), {}, false});

    emit controller.rootModel()->pageRequested(QStringLiteral("panicPin"));
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "panicPinPage"); }));
    // The row is on a page that has just been pushed, so the click waits for the transition to
    // end.
    ASSERT_TRUE(spinUntil([&] { return !scene.item("navigator")->property("busy").toBool(); }));
    scene.click(scene.item("panicRecipients"));
    ASSERT_TRUE(spinUntil([&] { return shown(scene, "emergencySettingsScreen"); }));
    // A device without PIN opens the settings without one.
    EXPECT_FALSE(shown(scene, "emergencyPinField"));
    EXPECT_TRUE(shown(scene, "emergencyOpen"));

    // Locking takes the page away with what was typed on it.
    container().read(pin::pinSessionProvider)->lock();
    // Nothing is clicked here: the end of the session alone has to remove the page.
    EXPECT_TRUE(spinUntil([&] { return !shown(scene, "emergencySettingsScreen"); }));
}

} // namespace
