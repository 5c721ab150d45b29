/*
 * Tests the log-out button's model together with the controller, the keychain and a test server,
 * all provided by the account fixture. A test registers an account, builds the model on the
 * fixture's container, calls logout and waits for the finished signal. The outcome is then read
 * from the shared state and from the server's log of requests.
 */
#include "account_fixture.h"
#include "features/accounts/data/secure_account_store.h"
#include "features/accounts/presentation/logout_button_model.h"

#include <QSignalSpy>

using namespace accounts;
using accounts::test::AccountFixture;
using accounts::test::server;

namespace {

class LogoutButtonModelTest : public AccountFixture
{
protected:
    // Returns void because the ASSERT macros need that. The second check makes sure that the
    // account is active and not merely stored as pending.
    void registerAccount()
    {
        ASSERT_TRUE(
            settle(controller()->registerAccount(QString(), QStringLiteral("olga"))).succeeded());
        ASSERT_TRUE(state().account && state().account->isActive());
    }
};

} // namespace

TEST_F(LogoutButtonModelTest, LabelsAndConfirmationTitlesFollowTheOptions)
{
    // Resuming changes the label only; the title stays that of an ordinary log-out.
    const struct
    {
        bool resume;
        bool localOnly;
        const char *label;
        const char *title;
    } cases[] = {
        {false, false, "Выйти из аккаунта", "Выйти из аккаунта?"},
        {false, true, "Выйти и удалить локальные данные", "Удалить данные с устройства?"},
        {true, false, "Завершить выход", "Выйти из аккаунта?"},
    };
    controller();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        LogoutButtonModel model(*container, c.resume, c.localOnly);
        EXPECT_EQ(model.label(), QString::fromUtf8(c.label));
        EXPECT_EQ(model.confirmTitle(), QString::fromUtf8(c.title));
    }
}

TEST_F(LogoutButtonModelTest, LogsOutAndIsDisabledWhileItRuns)
{
    registerAccount();
    LogoutButtonModel model(*container, false, false);
    EXPECT_TRUE(model.enabled());
    // The spy is connected before logout is called, so the signal cannot be missed.
    QSignalSpy finished(&model, &LogoutButtonModel::finished);
    // A slow device list keeps the log-out running while the checks below are made.
    server().delayNext("GET", "/api/v1/devices", 200);
    model.logout();
    // No event loop has run since the call, so busy must be set inside logout itself. This is what
    // stops a quick second press.
    EXPECT_TRUE(model.busy());
    EXPECT_FALSE(model.enabled());
    model.logout(); // a second press while it runs does nothing
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(state().account, std::nullopt);
    EXPECT_FALSE(model.busy());
    // Exactly one device removal reached the server, so the second press did not start another
    // log-out.
    EXPECT_EQ(server().log("DELETE", "/api/v1/devices/{id}").size(), 1);
}

TEST_F(LogoutButtonModelTest, TheOwnersConditionDisablesIt)
{
    registerAccount();
    LogoutButtonModel model(*container, false, true);
    model.setAllowed(false);
    EXPECT_FALSE(model.enabled());
    // Called directly, past the disabled button: the model itself has to refuse.
    model.logout();
    // Gives work that was queued by mistake a chance to run before the state is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(state().account) << "nothing happened";
}

TEST_F(LogoutButtonModelTest, TheRecoveryScreenFinishesALocalLogOutLocally)
{
    registerAccount();
    const std::string id = state().account->id;
    // A crash during a local log-out left its marker.
    SecureAccountStore store(keychain, keychain);
    ASSERT_TRUE(settle(store.beginLogout(id, /*local=*/true)).succeeded());
    // The running controller goes first, so the state after the restart is built from the keychain
    // and shows the marker.
    dropController();
    restart();
    ASSERT_EQ(state().logoutAccountId, id);

    // The model is told that the log-out is not local, but the stored marker says that it is, and
    // the marker decides. An ordinary log-out would ask for the device list, which the last check
    // rules out.
    LogoutButtonModel recovery(*container, /*resume=*/true, /*localOnly=*/false);
    QSignalSpy finished(&recovery, &LogoutButtonModel::finished);
    recovery.logout();
    ASSERT_TRUE(finished.wait(10000));
    EXPECT_TRUE(finished.at(0).at(0).toBool());
    EXPECT_EQ(state().logoutAccountId, std::nullopt);
    EXPECT_TRUE(server().log("GET", "/api/v1/devices").isEmpty()) << "never asked the server";
}
