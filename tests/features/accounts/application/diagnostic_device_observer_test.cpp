#include "account_fixture.h"
#include "features/accounts/application/diagnostic_device_observer.h"
#include "features/accounts/data/secure_account_store.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace accounts;
using accounts::test::AccountFixture;
using accounts::test::server;
using core::DiagnosticFailure;

namespace {

class DiagnosticDeviceObserverTest : public AccountFixture
{
protected:
    // The observer works only while something listens to its provider, so the subscription is kept
    // in a member until stopObserving cancels it.
    void observe()
    {
        m_observer = container->listen<DiagnosticDeviceObserver>(
            diagnosticDeviceObserverProvider, [](auto) {});
    }
    void stopObserving() { m_observer.cancel(); }

    // Sends a report of its own code and tells where it went: "anonymous", or the bearer it
    // carried. Jobs run in call order, so every binding asked for before has run too.
    QString reportGoesTo(DiagnosticFailure code)
    {
        // Read anew on each call, since restart() replaces the container and the diagnostics
        // object in it.
        const auto diagnostics = container->read(core::clientDiagnosticsProvider);
        EXPECT_TRUE(settle(diagnostics->report(code, core::DiagnosticStage::pinLoad)).succeeded());
        // The local variable hides the fixture member of the same name, hence this->. The report
        // has been waited for, so the last request in the log is its own.
        const QJsonArray sent = this->diagnostics.requests();
        if (sent.isEmpty())
            return QStringLiteral("nothing");
        const QJsonObject last = sent.last().toObject();
        // The path tells the two routes apart: this one takes reports without a bearer, and for
        // another path the authorization header says whose report it was.
        if (last["path"].toString() == QStringLiteral("/api/v1/diagnostics"))
            return QStringLiteral("anonymous");
        return last["headers"].toObject()["authorization"].toString();
    }

    // Lists the bearers in the order the server logged the bindings; a binding made twice shows up
    // as a repeated entry.
    QStringList bindingBearers()
    {
        QStringList out;
        for (const auto &entry : diagnostics.bindings())
            out << entry.toObject()["headers"].toObject()["authorization"].toString();
        return out;
    }

    // Gives the whole header value, so it compares directly with what the server logged.
    static QString bearerOf(const StoredAccount &account)
    {
        return QString::fromStdString(account.deviceSecret.bearer());
    }

private:
    core::state::Subscription m_observer;
};

} // namespace

TEST(DiagnosticDeviceSecret, OnlyAnActiveAccountWithoutPendingLogOutGivesTheSecret)
{
    const StoredAccount pending = StoredAccount::pending("nika", std::nullopt);
    const StoredAccount active = pending.activate(core::UtcTime::fromMilliseconds(1000));
    // Builds a loaded state. The loading and failed cases below are made separately, since they
    // hold no AccountState at all.
    const auto stateOf = [](std::optional<StoredAccount> account,
                             std::optional<std::string> logout = std::nullopt) {
        AccountState state;
        state.account = std::move(account);
        state.logoutAccountId = std::move(logout);
        return AccountController::State(std::move(state));
    };
    // A pending log-out withholds the secret although the account itself is still active.
    const struct
    {
        const char *why;
        AccountController::State state;
        bool secret;
    } cases[] = {
        {"loading", AccountController::State(), false},
        {"load failed",
            AccountController::State::failed(std::make_exception_ptr(std::runtime_error("x"))),
            false},
        {"no account", stateOf(std::nullopt), false},
        {"pending registration", stateOf(pending), false},
        {"active", stateOf(active), true},
        {"active with a log-out pending", stateOf(active, active.id), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto secret = diagnosticDeviceSecret(c.state);
        EXPECT_EQ(secret.has_value(), c.secret);
        // EXPECT_EQ lets the test go on after a mismatch, so a missing secret must not be
        // dereferenced here.
        if (secret) {
            EXPECT_EQ(*secret, active.deviceSecret.text());
        }
    }
}

TEST_F(DiagnosticDeviceObserverTest, BindsOnceWhenAResumedRegistrationCompletes)
{
    // Stored before the first call of controller(), which builds and loads it, so the load finds a
    // registration that was begun and not completed.
    const auto attempt = StoredAccount::pending("resumed", std::nullopt);
    ASSERT_TRUE(settle(container->read(accountStoreProvider)->save(attempt)).succeeded());
    auto c = controller();
    ASSERT_TRUE(state().account && !state().account->isActive());
    observe();
    // The pending account already has a secret, but reports must not carry it before the account
    // is active.
    EXPECT_EQ(reportGoesTo(DiagnosticFailure::sfuEmptyMembers), "anonymous");

    // No nickname is given, so the stored attempt is resumed: the bearer seen afterwards is that
    // of `attempt`, not of a fresh account.
    ASSERT_TRUE(settle(c->registerAccount(QString(), QString())).succeeded());
    ASSERT_TRUE(state().account && state().account->isActive());
    EXPECT_EQ(reportGoesTo(DiagnosticFailure::sfuInvalidEpoch), bearerOf(attempt));
    EXPECT_EQ(bindingBearers(), QStringList {bearerOf(attempt)})
        << "busy and error changes of the state bind nothing more";
}

TEST_F(DiagnosticDeviceObserverTest, WithdrawsTheSecretOnLogOutAndFollowsTheNextAccount)
{
    auto c = controller();
    // No account exists yet, so the first binding has to come from a later change of the state.
    observe();
    ASSERT_TRUE(settle(c->registerAccount(QString(), QStringLiteral("first"))).succeeded());
    // A copy, because the log-out below removes the account from the state.
    const StoredAccount first = *state().account;
    EXPECT_EQ(reportGoesTo(DiagnosticFailure::sfuEmptyMembers), bearerOf(first));

    ASSERT_TRUE(settle(c->logout(true)).succeeded());
    ASSERT_FALSE(state().account);
    EXPECT_EQ(reportGoesTo(DiagnosticFailure::sfuInvalidEpoch), "anonymous");

    ASSERT_TRUE(settle(c->registerAccount(QString(), QStringLiteral("second"))).succeeded());
    const StoredAccount second = *state().account;
    ASSERT_NE(first.id, second.id);
    EXPECT_EQ(reportGoesTo(DiagnosticFailure::sfuDuplicateMember), bearerOf(second));
    // One binding for each account and none for the log-out between them.
    EXPECT_EQ(bindingBearers(), (QStringList {bearerOf(first), bearerOf(second)}));

    // The root view went: diagnostics no longer speak for this device.
    stopObserving();
    // The second account is still active here; only the observer has gone.
    EXPECT_EQ(reportGoesTo(DiagnosticFailure::sfuUnexpectedMember), "anonymous");
}

TEST_F(DiagnosticDeviceObserverTest, ARevokedDeviceReportsAnonymouslyFromThenOn)
{
    auto c = controller();
    observe();
    ASSERT_TRUE(settle(c->registerAccount(QString(), QStringLiteral("revoked"))).succeeded());
    // Called directly, so neither a refused request nor the revocation observer is needed to start
    // the clean-up.
    ASSERT_TRUE(settle(c->deviceRevoked()).succeeded());
    ASSERT_FALSE(state().account);
    EXPECT_EQ(reportGoesTo(DiagnosticFailure::sfuMissingDeviceId), "anonymous");
}

TEST_F(DiagnosticDeviceObserverTest, AnAccountThatCannotBeLoadedIsReportedOnceWithItsStage)
{
    // The text is valid JSON but lacks the rest of an account, so loading fails on its format. The
    // nickname is there to be searched for in the report.
    keychain->put(SecureAccountStore::kAccountKey,
        R"({"version":2,"phase":"active","nickname":"secret-nick"})");
    // observe() is not called in this test: the failed load is reported without the device
    // observer.
    auto c = controller();
    ASSERT_TRUE(c->state().hasError());
    // The load can end before its report reaches the server, so the report is waited for
    // separately.
    ASSERT_TRUE(spinUntil([&] { return !diagnostics.anonymousReports().isEmpty(); }));
    const QJsonArray reports = diagnostics.anonymousReports();
    ASSERT_EQ(reports.size(), 1);
    const QJsonObject body = reports[0].toObject()["body"].toObject();
    EXPECT_EQ(body["stage"].toString(), "account_load");
    EXPECT_EQ(body["code"].toString(), "STORAGE_FORMAT_INVALID");
    EXPECT_FALSE(QJsonDocument(body).toJson().contains("secret-nick"));
    // The server holding the report is not enough: the client records the delivery only once it
    // has read the answer. A later report runs after that record, since jobs run in call order.
    EXPECT_EQ(reportGoesTo(DiagnosticFailure::sfuInvalidEpoch), "anonymous");

    // Loaded again by the next start of the same release: not sent twice. The report after it
    // runs once the load's report has had its turn.
    dropController();
    // The watch goes before the container it listens to. The keychain and the diagnostics fixture
    // stay, so the broken entry is met again and so is the record of its delivery.
    restart();
    ASSERT_TRUE(controller()->state().hasError());
    EXPECT_EQ(reportGoesTo(DiagnosticFailure::sfuEmptyMembers), "anonymous");
    // Counted by stage, because the reports sent through reportGoesTo are anonymous too and stand
    // in the same list.
    int accountLoads = 0;
    for (const auto &report : diagnostics.anonymousReports())
        accountLoads += report.toObject()["body"].toObject()["stage"] == "account_load";
    EXPECT_EQ(accountLoads, 1);
}
