/*
 * Drives the settings screen's view-model without any QML, over a state container with an
 * in-memory keychain, a scripted autostart host and a recording link opener. A setter on the model
 * goes through the settings controller, and the tests wait for the controller's record to change
 * before they compare it. Notices, the PIN rows and the texts of the auto-lock dialog are checked
 * on the model itself. The account is loaded from the same keychain, so a test that needs one
 * stores it before the account controller loads.
 */
#include "core/channels/host_channel.h"
#include "core/config/product_site.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "core/storage/memory_key_value_store.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/data/secure_account_store.h"
#include "features/accounts/presentation/logout_button_model.h"
#include "features/settings/application/settings_providers.h"
#include "features/settings/presentation/settings_screen_model.h"
#include "host_double.h"
#include "settle.h"

#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

using core::ChannelReply;
using settings::AppSettings;
using settings::SettingsScreenModel;

namespace {

class SettingsScreenModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host.handle("zemaro/autostart",
            [this](const QString &, const QVariant &argument, core::ChannelReplyCallback reply) {
                autostartCalls.push_back(argument);
                // The answer is copied when the call arrives, so a test may set it at any time
                // before the change that triggers the call. The timer sends the reply from the
                // event loop, which leaves time to see the state shown before it.
                QTimer::singleShot(0, [reply, answer = autostartAnswer] { reply(answer); });
            });
        container.overrideWithValue<core::KeyValueStore>(
            core::secureKeyValueStoreProvider, keychain);
        container.overrideWithValue(core::hostMessengerProvider, host.appEnd());
        container.overrideWithValue(
            core::urlOpenerProvider, std::make_shared<core::UrlOpener>([this](const QUrl &url) {
                // Records the address even when the opening is set to fail, so failed attempts
                // count in the list too.
                opened.push_back(url);
                return openerWorks;
            }));
    }

    // A screen over the settings `initial` as loaded at start.
    std::unique_ptr<SettingsScreenModel> screen(AppSettings initial = {})
    {
        // The initial settings can be set just once for each container. On a later call in the
        // same test the argument has no effect, and the model shows what the controller holds by
        // then.
        if (!container.exists(settings::initialSettingsProvider))
            container.overrideWithValue(
                settings::initialSettingsProvider, std::make_shared<AppSettings>(initial));
        auto model = std::make_unique<SettingsScreenModel>(
            container, nullptr, [this] { return askPermission(); });
        // Waits for the account to load, so that its arrival does not mix with the signals a test
        // counts. It is EXPECT and not ASSERT because ASSERT can only be used in a function that
        // returns void.
        EXPECT_TRUE(spinUntil([&] { return accountLoaded(); }));
        return model;
    }
    bool accountLoaded()
    {
        return !container.read(accounts::accountControllerProvider)->state().isLoading();
    }
    // Counts the request before it may fail, so a refused request is counted as well. The
    // exception is kept in the task and reaches whoever awaits it.
    QCoro::Task<void> askPermission()
    {
        ++permissionRequests;
        if (permissionFails)
            throw std::runtime_error("the system refused to ask");
        co_return;
    }
    const AppSettings &current()
    {
        return container.read(settings::settingsControllerProvider)->settings();
    }
    // Writes the account straight to the keychain, which an account controller that has already
    // loaded does not notice. Call it before the first screen, or invalidate the controller's
    // provider first.
    void storeActiveAccount()
    {
        accounts::SecureAccountStore store(keychain, keychain);
        const auto account
            = accounts::StoredAccount::pending("anna", std::nullopt).activate(core::UtcTime::now());
        ASSERT_TRUE(settle(store.save(account)).succeeded());
    }

    testing_support::HostDouble host;
    std::shared_ptr<core::MemoryKeyValueStore> keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    core::state::Container container;
    ChannelReply autostartAnswer = ChannelReply::success(QStringLiteral("enabled"));
    QVariantList autostartCalls;
    std::vector<QUrl> opened;
    bool openerWorks = true;
    int permissionRequests = 0;
    bool permissionFails = false;
};

} // namespace

TEST_F(SettingsScreenModelTest, AsksForNotificationPermissionOnlyWhenTheFirstKindComesOn)
{
    AppSettings allOff;
    allOff.messageNotifications = allOff.requestNotifications = allOff.emergencyNotifications
        = false;
    AppSettings requestsOn = allOff;
    requestsOn.requestNotifications = true;
    const struct
    {
        const char *why;
        AppSettings before;
        const char *member;
        bool on;
        int asks;
    } cases[] = {
        {"first kind on after all off", allOff, "messageNotifications", true, 1},
        {"another kind already on", requestsOn, "messageNotifications", true, 0},
        {"the last kind off", requestsOn, "requestNotifications", false, 0},
        {"emergency on after all off", allOff, "emergencyNotifications", true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto model = screen();
        // Each case sets its starting record through the controller, because from the second round
        // on screen() cannot change the initial settings any more.
        ASSERT_TRUE(settle(container.read(settings::settingsControllerProvider)->update(c.before))
                        .succeeded());
        // Reset after the starting record is in place, so only the switch below is counted.
        permissionRequests = 0;
        model->setSwitch(QString::fromLatin1(c.member), c.on);
        // The change arrives later, so the count is read only once the record differs. The case
        // that expects no request relies on this wait as well.
        ASSERT_TRUE(spinUntil([&] { return current() != c.before; }));
        EXPECT_EQ(permissionRequests, c.asks);
    }
}

TEST_F(SettingsScreenModelTest, APermissionFailureNeverBlocksTheChange)
{
    AppSettings allOff;
    allOff.messageNotifications = allOff.requestNotifications = allOff.emergencyNotifications
        = false;
    auto model = screen(allOff);
    permissionFails = true;
    model->setSwitch(QStringLiteral("messageNotifications"), true);
    // The permission request throws, yet the flag must still come on: the request is made once and
    // its failure is dropped.
    ASSERT_TRUE(spinUntil([&] { return current().messageNotifications; }));
    EXPECT_EQ(permissionRequests, 1);
    EXPECT_TRUE(model->messageNotifications());
}

TEST_F(SettingsScreenModelTest, ChoicesChangeOneMemberAndNoSelectionChangesNothing)
{
    auto model = screen();
    QSignalSpy changed(model.get(), &SettingsScreenModel::settingsChanged);
    // An index of -1 is what a list reports when nothing is selected. Like the unknown theme and
    // member names below, it must leave the record alone.
    model->setTextScaleIndex(-1);
    model->setNotificationSoundIndex(-1);
    model->setTheme(QStringLiteral("purple"));
    model->setSwitch(QStringLiteral("noSuchMember"), true);
    // Lets work that was posted but not yet run happen first; otherwise a late change would slip
    // past the checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(current(), AppSettings {});

    // Four changes in a row without waiting. Each must build on the record left by the one before
    // it, or the last would bring back the defaults of the other three.
    model->setTextScaleIndex(3);
    model->setNotificationSoundIndex(0);
    model->setTheme(QStringLiteral("dark"));
    model->setSwitch(QStringLiteral("sendLinkPreviews"), true);
    AppSettings expected;
    // Index 3 of the scale list stands for 1.3, and index 0 of the sound list for Calm. The labels
    // checked below have to keep the same order as the values.
    expected.textScale = 1.3;
    expected.notificationSound = settings::NotificationSound::Calm;
    expected.theme = settings::ThemePreference::Dark;
    expected.sendLinkPreviews = true;
    ASSERT_TRUE(spinUntil([&] { return current() == expected; }));
    EXPECT_EQ(model->textScaleIndex(), 3);
    EXPECT_EQ(model->notificationSoundIndex(), 0);
    EXPECT_EQ(model->theme(), QStringLiteral("dark"));
    EXPECT_EQ(model->textScaleLabels().at(3), QStringLiteral("Очень крупный"));
    EXPECT_EQ(
        model->soundLabels(), QStringList({"Спокойный", "Громкий", "Классический", "Без звука"}));
}

TEST_F(SettingsScreenModelTest, ARefusedLoginItemFlipsBackWithItsMessage)
{
    auto model = screen();
    QSignalSpy notices(model.get(), &SettingsScreenModel::notice);
    // Set after the screen is built; the handler picks it up when the switch below makes its call.
    autostartAnswer = ChannelReply::error(
        QStringLiteral("autostart"), QStringLiteral("Cannot change Login Items"));
    model->setSwitch(QStringLiteral("startWithMacos"), true);
    EXPECT_TRUE(model->startAtLogin()) << "shown at once";
    ASSERT_TRUE(notices.wait(5000));
    EXPECT_EQ(notices.at(0).at(0).toString(),
        QStringLiteral("Не удалось изменить автозапуск при входе в систему."));
    EXPECT_FALSE(model->startAtLogin());
    // One call only: turning the switch back changes what is shown and does not ask the host to
    // turn autostart off.
    EXPECT_EQ(autostartCalls, QVariantList {QVariant(true)});
}

TEST_F(SettingsScreenModelTest, TheAutoLockDialogAcceptsOneToOneDayOfMinutes)
{
    // The rule takes plain digits from 1 to 1440. A sign, a space, a decimal point or a digit of
    // another script is refused, and so is a number too large for an int.
    const struct
    {
        const char *text;
        bool accepted;
    } cases[] = {
        {"1", true},
        {"1440", true},
        {"15", true},
        {"0", false},
        {"1441", false},
        {"", false},
        {"-5", false},
        {" 5", false},
        {"5.0", false},
        {"٥", false}, // another script's digit
        {"99999999999", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const QString error = SettingsScreenModel::autoLockError(QString::fromUtf8(c.text));
        EXPECT_EQ(error.isEmpty(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(error, QStringLiteral("Введите от 1 до 1440 минут."));
        }
    }
    // 0 means that auto-lock is off, which the dialog itself does not accept, so it opens with 5
    // suggested instead.
    EXPECT_EQ(SettingsScreenModel::autoLockInitialText(0), QStringLiteral("5"));
    EXPECT_EQ(SettingsScreenModel::autoLockInitialText(15), QStringLiteral("15"));
    EXPECT_EQ(SettingsScreenModel::autoLockSubtitleFor(0), QStringLiteral("Выключена"));
    EXPECT_EQ(
        SettingsScreenModel::autoLockSubtitleFor(15), QStringLiteral("Через 15 мин. бездействия"));
}

TEST_F(SettingsScreenModelTest, TheAutoLockChoiceChangesTheRecordAsItIsThen)
{
    auto model = screen();
    // Something else changed while the dialog was open: it is kept.
    AppSettings meanwhile = current();
    meanwhile.sendTyping = false;
    ASSERT_TRUE(settle(container.read(settings::settingsControllerProvider)->update(meanwhile))
                    .succeeded());
    // The model was built before the other change. It must set the minutes on the controller's
    // current record, not on a copy taken earlier, or typing notices would come back on.
    model->setAutoLockMinutes(30);
    ASSERT_TRUE(spinUntil([&] { return current().autoLockMinutes == 30; }));
    EXPECT_FALSE(current().sendTyping);
    EXPECT_EQ(model->autoLockSubtitle(), QStringLiteral("Через 30 мин. бездействия"));
    // Unlike the text typed in the dialog, 0 is a valid value here and turns the lock off.
    model->setAutoLockMinutes(0);
    ASSERT_TRUE(spinUntil([&] { return current().autoLockMinutes == 0; }));
    // One past the limit, so the call is ignored and the 0 set just before remains.
    model->setAutoLockMinutes(1441);
    QCoreApplication::processEvents();
    EXPECT_EQ(current().autoLockMinutes, 0);
}

TEST_F(SettingsScreenModelTest, OpensTheSitePagesAndSaysWhenTheDeletionPageCannotOpen)
{
    auto model = screen();
    QSignalSpy notices(model.get(), &SettingsScreenModel::notice);
    model->openPrivacy();
    model->openDeleteAccount();
    EXPECT_EQ(notices.count(), 0);
    openerWorks = false;
    model->openPrivacy(); // its outcome is ignored
    model->openDeleteAccount();
    // Two pages failed to open but there is one notice, which belongs to the deletion page.
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(),
        QStringLiteral("Не удалось открыть страницу удаления аккаунта."));
    // Entries 0 and 1 come from the working opener, 2 and 3 from the failing one.
    ASSERT_EQ(opened.size(), 4u);
    EXPECT_EQ(opened[0].path(), QStringLiteral("/ru/privacy"));
    EXPECT_EQ(opened[1].path(), QStringLiteral("/ru/delete-account"));
    EXPECT_EQ(opened[0].scheme(), QStringLiteral("https"));
}

TEST_F(SettingsScreenModelTest, PinRowsNeedAnActiveAccount)
{
    {
        // The inner block destroys this model before the account provider is invalidated, so it
        // does not react to the reload.
        auto model = screen();
        EXPECT_FALSE(model->showSetPin());
        EXPECT_FALSE(model->showPinRows());
        EXPECT_FALSE(model->showPanicPin());
        EXPECT_EQ(model->logoutButton()->label(), QStringLiteral("Выйти из аккаунта"));
    }
    // Drops the loaded state without an account, so the next screen loads again and finds the one
    // stored below.
    container.invalidate(accounts::accountControllerProvider);
    storeActiveAccount();
    auto model = screen();
    EXPECT_TRUE(model->showSetPin());
    EXPECT_FALSE(model->showPinRows()) << "no PIN session: nothing to lock, change or remove";
    EXPECT_FALSE(model->busy());
}

TEST_F(SettingsScreenModelTest, PinRowsFollowTheSession)
{
    storeActiveAccount();
    auto model = screen();
    // Created after the account has loaded, so it counts only the changes made by setPinRows.
    QSignalSpy changes(model.get(), &SettingsScreenModel::accountChanged);
    // The first flag of the rows chooses between setting a PIN and the rows for an existing one;
    // the second alone decides the panic PIN. For example, {true, false} hides the first, shows
    // the second and hides the third. The order matters to the final count, as each case is
    // compared with the one before it.
    const struct
    {
        const char *why;
        SettingsScreenModel::PinRows rows;
        bool setPin, pinRows, panic;
    } cases[] = {
        {"no session of the account", {false, false}, true, false, false},
        {"opened without a PIN", {false, true}, true, false, true},
        {"a PIN set", {true, true}, false, true, true},
        {"a PIN without envelope identity", {true, false}, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        model->setPinRows(c.rows);
        EXPECT_EQ(model->showSetPin(), c.setPin);
        EXPECT_EQ(model->showPinRows(), c.pinRows);
        EXPECT_EQ(model->showPanicPin(), c.panic);
    }
    EXPECT_EQ(changes.count(), 3) << "the first rows equal the initial ones: no change";
}
