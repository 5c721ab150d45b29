/*
 * Drives a log-out from the controller down to the server and the keychain, and checks what goes,
 * in which order, and what stays when a step fails. SetUp registers an account, fills the keychain
 * with entries the clean-up must remove, and swaps the other areas' steps for recorders that
 * append to `ran`. The log-out marker ties the runs together: it is written first and removed
 * last, so a run that stopped midway can be finished by a second try, even from a new container.
 */
#include "account_fixture.h"
#include "api/operations/devices_api.h"
#include "api/serializer_registry.h"
#include "core/session/account_cleanup_steps.h"
#include "features/accounts/application/device_revocation_observer.h"
#include "features/accounts/application/logout_cleanup.h"
#include "features/accounts/data/secure_account_store.h"

#include <QJsonArray>

using namespace accounts;
using accounts::test::AccountFixture;
using accounts::test::server;
using Op = core::MemoryKeyValueStore::Operation;
using Fault = core::MemoryKeyValueStore::Fault;
using core::session::PinEnvelopeIdentity;

namespace {

// Must be the same in accountKeys() and in the identity recordSteps() hands out, or the PIN
// entries stored here would not be those of that identity.
const char *const kDeviceId = "5d6e7f80-1a2b-4c3d-8e9f-a0b1c2d3e4f5";

class LogoutTest : public AccountFixture
{
protected:
    void SetUp() override
    {
        AccountFixture::SetUp();
        ASSERT_TRUE(
            settle(controller()->registerAccount(QString(), QStringLiteral("logan"))).succeeded());
        ASSERT_TRUE(state().account && state().account->isActive());
        account = *state().account;
        // The tests ask only whether these keys are present, so one text serves for all of them.
        for (const auto &key : accountKeys())
            keychain->put(key, "secret material");
        // An entry of the same kind under another account's id, which the clean-up must leave
        // alone.
        keychain->put("zemaro.history.wrapped.v1.9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d", "another");
        keychain->put(SettingsKey, "{}");
        recordSteps();
    }

    // The entries of this account that a full log-out removes, with a PIN session identity; the
    // history's reset request is one an earlier build wrote.
    std::vector<std::string> accountKeys() const
    {
        // The order matters: it is the order in which the clean-up removes the keys, and the first
        // test compares it call by call. The .3 matches the number in the identity from
        // recordSteps().
        const std::string id = account.id;
        return {"zemaro.history.wrapped.v1." + id, "zemaro.history.wrapped.v2." + id,
            "zemaro.history.wrapped.v3." + id, "zemaro.history.device.v1." + id,
            "zemaro.history.reset.v1." + id,
            "zemaro.history.wrapped.v4." + id + "." + kDeviceId + ".3",
            "zemaro.pin.opaque.v1." + id + "." + kDeviceId,
            "zemaro.pin.opaque.v1." + id + "." + kDeviceId + ".staged", "zemaro.pin.local.v1." + id,
            "zemaro.pin.attempts.v1." + id, "zemaro.pin.offer-dismissed.v1." + id};
    }

    // Steps of the other areas that only say that they ran, in order.
    void recordSteps()
    {
        // The steps belong to the container, so after restart() this has to be called again;
        // otherwise the silent steps of the base fixture run and nothing is recorded.
        auto steps = container->read(core::session::accountCleanupStepsProvider);
        // Unlike the base fixture's step this one returns an identity, so the clean-up runs as for
        // a device with a PIN.
        steps->pinIdentity = [this](const std::string &id) -> std::optional<PinEnvelopeIdentity> {
            ran.push_back("pinIdentity");
            return PinEnvelopeIdentity {id, kDeviceId, 3, "cred"};
        };
        steps->lockPinSession = [this] { ran.push_back("lock"); };
        // One recorder fits steps with different parameters, since the inner lambda accepts any
        // arguments and ignores them. Only the pointer to the name is kept, so the name must be a
        // string literal or live as long as the step.
        const auto step = [this](const char *name) {
            return [this, name](auto &&...) -> QCoro::Task<void> {
                ran.push_back(name);
                co_return;
            };
        };
        steps->stopChats = step("stopChats");
        steps->eraseSecurityNotices = step("eraseSecurityNotices");
        steps->clearCallKeys = step("clearCallKeys");
        steps->hangUpCall = step("hangUp");
        steps->clearPinScopes = step("clearPinScopes");
        steps->deletePhotoCache = step("deletePhotoCache");
        // Records the path as well, which joins the directory answered by the host channel with
        // the account id.
        steps->deleteChatVault = [this](QString path, std::string) -> QCoro::Task<void> {
            ran.push_back("deleteChatVault " + path.toStdString());
            co_return;
        };
        steps->requestHistoryReset = step("requestHistoryReset");
        steps->dropNotificationPayload = [this] { ran.push_back("dropNotificationPayload"); };
        steps->rebuildAccountHolders = [this] { ran.push_back("rebuild"); };
    }

    // The marker is among the keys looked at, so true means that the clean-up reached its end and
    // not merely that the data went.
    bool nothingOfTheAccountLeft() const
    {
        for (const auto &key : accountKeys()) {
            if (keychain->peek(key))
                return false;
        }
        return !keychain->peek(SecureAccountStore::kAccountKey)
            && !keychain->peek(SecureAccountStore::kActivationKey)
            && !keychain->peek(SecureAccountStore::kLogoutKey);
    }

    // Uses the saved secret, because after a log-out no active account is left to take it from.
    // The request goes through the shared client, so an interceptor there sees the refusal too.
    // The result is empty when the server accepts the secret.
    std::optional<core::HttpFailure> listWithOldSecret()
    {
        const api::DevicesApi devices(
            container->read(core::httpClientProvider), api::standardSerializers());
        api::CallOptions options;
        options.headers.set(
            "Authorization", QByteArray::fromStdString(account.deviceSecret.bearer()));
        return settle(devices.listDevices(options)).failure<core::HttpFailure>();
    }

    static constexpr const char *SettingsKey = "zemaro.settings.v1";
    // A copy of the account under test, since the state loses it during the log-out while the
    // checks still need its id and secret. A test that registers another account must assign it
    // again before it uses accountKeys().
    StoredAccount account = StoredAccount::pending("x", std::nullopt);
    // Filled in call order and not emptied between runs, so a test that compares the whole list
    // should do so after its first log-out.
    std::vector<std::string> ran;
};

} // namespace

TEST_F(LogoutTest, RevokesThisDeviceAndDeletesEverythingInOrder)
{
    // Forgets the calls made by the registration and by SetUp, so the list compared below begins
    // with the log-out.
    keychain->clearCalls();
    const auto done = settle(controller()->logout());
    ASSERT_TRUE(done.succeeded());
    EXPECT_TRUE(*done.value);
    EXPECT_EQ(state(), AccountState {});
    EXPECT_EQ(container->read(activeAccountProvider), nullptr);

    EXPECT_EQ(server().log("DELETE", "/api/v1/devices/{id}").size(), 1);
    // The old secret must now be refused with the revoked code, which shows that the server
    // dropped the device and not only this client.
    const auto refused = listWithOldSecret();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(isDeviceRevokedAnswer(*refused));

    EXPECT_TRUE(nothingOfTheAccountLeft());
    EXPECT_TRUE(keychain->peek("zemaro.history.wrapped.v1.9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d"));
    EXPECT_TRUE(keychain->peek(SettingsKey)) << "settings belong to the computer, not the account";

    // The PIN session is locked both before and after the chats stop. requestHistoryReset has a
    // recorder too but is missing here, because an ordinary log-out must not ask for a reset.
    const std::vector<std::string> expectedSteps {"pinIdentity", "lock", "stopChats", "lock",
        "eraseSecurityNotices", "clearCallKeys", "hangUp", "clearPinScopes", "deletePhotoCache",
        "deleteChatVault /tmp/vesk-private-chats/" + account.id + ".sqlite",
        "dropNotificationPayload", "rebuild"};
    EXPECT_EQ(ran, expectedSteps);

    // The keychain saw the marker first, each key deleted and read again in the list's order,
    // then the account entries, then the marker.
    std::vector<std::pair<Op, std::string>> seen;
    // Calls on the account's own entries are filtered out, so this comparison leaves their number
    // and place open.
    for (const auto &call : keychain->calls()) {
        if (call.key != SecureAccountStore::kAccountKey
            && call.key != SecureAccountStore::kLegacyKey
            && call.key != SecureAccountStore::kActivationKey)
            seen.emplace_back(call.operation, call.key);
    }
    // Each write or removal is followed by a read of the same key: the clean-up looks at what the
    // keychain holds now instead of relying on the call alone.
    std::vector<std::pair<Op, std::string>> wanted {
        {Op::Write, SecureAccountStore::kLogoutKey}, {Op::Read, SecureAccountStore::kLogoutKey}};
    for (const auto &key : accountKeys()) {
        wanted.emplace_back(Op::Remove, key);
        wanted.emplace_back(Op::Read, key);
    }
    // The marker goes last. Removed any earlier, it would leave a failure after it with entries
    // that no later start knows it has to delete.
    wanted.emplace_back(Op::Remove, SecureAccountStore::kLogoutKey);
    wanted.emplace_back(Op::Read, SecureAccountStore::kLogoutKey);
    EXPECT_EQ(seen, wanted);
}

// A step some area no longer fills would leave that area's data behind without a word: the
// clean-up stops before anything is deleted, and the log-out can be finished once it is back.
TEST_F(LogoutTest, AnEmptyStepStopsTheCleanUpBeforeAnythingIsDeleted)
{
    // The whole set is checked before the first step is called, so not even pinIdentity has run
    // when the clean-up refuses.
    container->read(core::session::accountCleanupStepsProvider)->deletePhotoCache = nullptr;
    const auto failed = settle(controller()->logout());
    // The task itself ends normally and carries false: a clean-up that could not finish is a
    // result, not an exception.
    ASSERT_TRUE(failed.succeeded());
    EXPECT_FALSE(*failed.value);
    EXPECT_TRUE(ran.empty());
    for (const auto &key : accountKeys())
        EXPECT_TRUE(keychain->peek(key)) << key;

    recordSteps();
    const auto finished = settle(controller()->logout());
    ASSERT_TRUE(finished.succeeded());
    EXPECT_TRUE(*finished.value);
    EXPECT_TRUE(nothingOfTheAccountLeft());
}

TEST_F(LogoutTest, AFailureMidwayLeavesTheMarkerAndRecoveryFinishesIt)
{
    // This is the fourth key of accountKeys(), so the three before it are already gone, while the
    // later ones and the account entry must still be there.
    keychain->inject(Op::Remove, Fault::Lose, 1, "zemaro.history.device.v1." + account.id);
    const auto failed = settle(controller()->logout());
    ASSERT_TRUE(failed.succeeded());
    EXPECT_FALSE(*failed.value);
    EXPECT_EQ(state().error, "Не удалось завершить выход. Повторите удаление данных.");
    EXPECT_EQ(state().logoutAccountId, account.id);
    EXPECT_FALSE(state().busy);
    EXPECT_EQ(container->read(activeAccountProvider), nullptr) << "no account while pending";
    // The bare id marks a log-out that involves the server; a local one is stored with "local:" in
    // front.
    EXPECT_EQ(keychain->peek(SecureAccountStore::kLogoutKey), account.id);
    EXPECT_TRUE(keychain->peek(SecureAccountStore::kAccountKey)) << "the later steps did not run";
    EXPECT_TRUE(keychain->peek("zemaro.pin.offer-dismissed.v1." + account.id));
    EXPECT_FALSE(keychain->peek("zemaro.history.wrapped.v1." + account.id));

    // The next start offers to finish; the server already revoked the device the first time.
    dropController();
    restart();
    recordSteps();
    // The account entry is still in the keychain, yet it is not shown as an account while its
    // log-out is pending.
    EXPECT_EQ(state().account, std::nullopt);
    EXPECT_EQ(state().logoutAccountId, account.id);
    EXPECT_FALSE(state().localLogout);
    const auto finished = settle(controller()->logout());
    EXPECT_TRUE(*finished.value);
    EXPECT_EQ(state(), AccountState {});
    EXPECT_TRUE(nothingOfTheAccountLeft());
    // One DELETE over both runs: the second try takes the device as revoked already and goes on to
    // the local data.
    EXPECT_EQ(server().log("DELETE", "/api/v1/devices/{id}").size(), 1);
}

// The local PIN index stops the clean-up with its own check when an entry survives its removal:
// that is the operation's failure, shown at once and out of the busy state, and a second try
// finishes once the entry can go.
TEST_F(LogoutTest, AFailedPinIndexCleanUpIsShownAndASecondTryFinishes)
{
    enum class Run { Logout, LocalLogout, Revoked };
    // A revoked device has a message of its own, and its marker is local, since nothing remains to
    // be revoked on the server.
    const struct
    {
        const char *why;
        Run run;
        const char *error;
        bool local;
    } cases[] = {
        {"log-out", Run::Logout, "Не удалось завершить выход. Повторите удаление данных.", false},
        {"local log-out", Run::LocalLogout,
            "Не удалось завершить выход. Повторите удаление данных.", true},
        {"revoked device", Run::Revoked,
            "Устройство отключено. Не удалось удалить локальные данные.", true},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The first round uses the account from SetUp. Each round ends with its account removed,
        // so the later ones register logan.2 and logan.3 and fill the keychain and the steps again
        // for the new id.
        if (round++ > 0) {
            ASSERT_TRUE(settle(
                controller()->registerAccount(QString(), QStringLiteral("logan.%1").arg(round)))
                            .succeeded());
            account = *state().account;
            for (const auto &key : accountKeys())
                keychain->put(key, "secret material");
            recordSteps();
        }
        // Captured by reference, so the same step fails at first and passes on the second try
        // without being replaced.
        bool stuck = true;
        container->read(core::session::accountCleanupStepsProvider)->clearPinScopes
            = [&stuck](std::string, std::optional<PinEnvelopeIdentity>, bool) -> QCoro::Task<void> {
            // Thrown inside the coroutine, the exception is kept in the task and reaches the
            // clean-up when it awaits the step.
            if (stuck)
                throw std::logic_error("Local cleanup failed");
            co_return;
        };

        // Both operations are reduced to whether their task ended without an exception. This `ran`
        // hides the fixture's list of recorded steps.
        const auto ran = c.run == Run::Revoked
            ? settle(controller()->deviceRevoked()).succeeded()
            : settle(controller()->logout(c.run == Run::LocalLogout)).succeeded();
        ASSERT_TRUE(ran) << "the failure stays inside the operation";
        EXPECT_FALSE(state().busy);
        EXPECT_EQ(state().error, c.error);
        EXPECT_EQ(state().logoutAccountId, account.id);
        EXPECT_EQ(state().localLogout, c.local);
        // The kind of log-out is stored along with the id, because the retry below is a plain
        // logout() and has to continue as the kind it began as.
        EXPECT_EQ(
            keychain->peek(SecureAccountStore::kLogoutKey), (c.local ? "local:" : "") + account.id);

        stuck = false;
        const auto finished = settle(controller()->logout());
        ASSERT_TRUE(finished.succeeded());
        EXPECT_TRUE(*finished.value);
        EXPECT_EQ(state(), AccountState {});
        EXPECT_TRUE(nothingOfTheAccountLeft());
    }
}

TEST_F(LogoutTest, ServerRefusalsStopBeforeAnythingLocalIsDeleted)
{
    // A complete device record, so a refusal comes from what each case changes and not from a body
    // that cannot be read.
    const QJsonObject device {{"id", kDeviceId}, {"name", "desk"}, {"platform", "linux"},
        {"appVersion", QJsonValue::Null}, {"createdAt", "2024-01-01T00:00:00.000Z"},
        {"lastSeenAt", "2024-01-01T00:00:00.000Z"}, {"current", true}};
    auto notCurrent = device;
    notCurrent["current"] = false;
    // Exactly one device has to be current; with none or two the log-out cannot tell which one to
    // revoke. An ok of false counts as a refusal despite status 200, and a 401 with another code
    // does not pass for a device already revoked.
    const struct
    {
        const char *why;
        const char *method;
        const char *path;
        int status;
        QJsonValue body;
    } cases[] = {
        {"no current device", "GET", "/api/v1/devices", 200,
            QJsonObject {{"ok", true}, {"devices", QJsonArray {notCurrent}}}},
        {"two current devices", "GET", "/api/v1/devices", 200,
            QJsonObject {{"ok", true}, {"devices", QJsonArray {device, device}}}},
        {"the list refused", "GET", "/api/v1/devices", 200,
            QJsonObject {{"ok", false}, {"devices", QJsonArray {}}}},
        {"the revocation refused", "DELETE", "/api/v1/devices/{id}", 200,
            QJsonObject {{"ok", false}}},
        {"a server error", "GET", "/api/v1/devices", 500, QJsonObject {{"code", "internal"}}},
        {"another 401", "GET", "/api/v1/devices", 401, QJsonObject {{"code", "unauthorized"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        server().answerNext(c.method, c.path, c.status, c.body, 4);
        EXPECT_FALSE(*settle(controller()->logout()).value);
        EXPECT_EQ(state().logoutAccountId, account.id);
        for (const auto &key : accountKeys())
            EXPECT_TRUE(keychain->peek(key)) << key;
        // The reset takes the account from the server as well, so it is added again with the same
        // id and secret; otherwise the next case could be refused for an unknown secret instead of
        // its own reason.
        server().reset();
        server().addAccount(QString::fromStdString(account.id),
            QString::fromStdString(std::string(account.deviceSecret.text())));
    }
}

TEST_F(LogoutTest, NeverRevokesTheDeviceOfAnotherStoredAccount)
{
    const auto other
        = StoredAccount::pending("someone", std::nullopt).activate(core::UtcTime::now());
    // Replaced behind the controller, which still holds the first account in memory, so the stored
    // account and the one being logged out differ.
    keychain->put(SecureAccountStore::kAccountKey, other.toJsonText());
    EXPECT_FALSE(*settle(controller()->logout()).value);
    // The mismatch is noticed before the device list is even asked for, so no device can be
    // revoked by mistake.
    EXPECT_TRUE(server().log("GET", "/api/v1/devices").isEmpty());
    EXPECT_EQ(keychain->peek(SecureAccountStore::kAccountKey), other.toJsonText());
    EXPECT_EQ(state().logoutAccountId, account.id);
}

TEST_F(LogoutTest, ALocalLogoutStaysLocalAndASecondOneIsRefused)
{
    auto c = controller();
    // The delay holds the first log-out at the server, so that the second call meets it still
    // running.
    server().delayNext("*", "/api/v1/devices", 200);
    // Started but not waited for; the task is settled only after the second call has been refused.
    auto first = c->logout();
    EXPECT_TRUE(state().busy);
    EXPECT_FALSE(*settle(c->logout(true)).value) << "refused while one runs";
    EXPECT_TRUE(*settle(std::move(first)).value);

    ASSERT_TRUE(settle(c->registerAccount(QString(), QStringLiteral("local.user"))).succeeded());
    account = *state().account;
    // Writes the local marker straight into the store, as a local log-out that was cut off after
    // its start would leave it.
    ASSERT_TRUE(
        settle(container->read(accountStoreProvider)->beginLogout(account.id, true)).succeeded());
    dropController();
    restart();
    recordSteps();
    EXPECT_TRUE(state().localLogout);
    // Counts requests of every kind, so a single one sent during the log-out would show.
    const auto before = server().log().size();
    EXPECT_TRUE(*settle(controller()->logout(false)).value)
        << "the pending local log-out stays local";
    EXPECT_EQ(server().log().size(), before);
    EXPECT_TRUE(nothingOfTheAccountLeft());
}

TEST_F(LogoutTest, ARevokedDeviceRunsTheRevocationCleanUp)
{
    const auto observer = container->listen<DeviceRevocationObserver>(
        deviceRevocationObserverProvider, [](auto) {});
    // Makes sure the observer is attached before the refusal comes; without it nothing would start
    // the clean-up.
    EXPECT_EQ(container->read(core::httpClientProvider)->errorInterceptorCount(), 1u);

    // The device is revoked behind this client's back; the next request of any kind learns of it.
    {
        // A separate client without the observer's interceptor plays the other device. It uses
        // this account's secret, but the shared client learns nothing from its requests.
        const api::DevicesApi elsewhere(
            core::makeSharedHttpClient(server().origin(), server().sslConfiguration()),
            api::standardSerializers());
        api::CallOptions options;
        options.headers.set(
            "Authorization", QByteArray::fromStdString(account.deviceSecret.bearer()));
        const auto listed = settle(elsewhere.listDevices(options));
        ASSERT_TRUE(listed.succeeded());
        ASSERT_EQ(listed.value->record->devices.size(), 1u);
        ASSERT_TRUE(settle(elsewhere.revokeDevice(listed.value->record->devices[0].id, options))
                        .succeeded());
    }
    const auto refused = listWithOldSecret();
    ASSERT_TRUE(refused) << "the caller still gets its failure";
    // The caller has its failure before the clean-up is known to have ended, so the message is
    // waited for here.
    EXPECT_TRUE(spinUntil([&] { return state().error.has_value(); }));
    EXPECT_EQ(state().error, "Устройство отключено с другого устройства.");
    EXPECT_EQ(state().account, std::nullopt);
    EXPECT_TRUE(nothingOfTheAccountLeft());
    EXPECT_EQ(server().log("DELETE", "/api/v1/devices/{id}").size(), 1)
        << "only the other device's";
}
