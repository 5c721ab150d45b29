// A device revoked from another device: the server ends its event connection, the owner's
// check after "disconnected" meets 401 "deviceRevoked" on the shared client, and the
// revocation clean-up removes the account and stops the connection.
#include "account_fixture.h"
#include "core/events/event_connection.h"
#include "core/session/account_cleanup_steps.h"
#include "features/accounts/application/device_revocation_observer.h"
#include "features/accounts/data/secure_account_store.h"
#include "manual_timers.h"

#include <QJsonArray>

using namespace accounts;
using accounts::test::AccountFixture;
using accounts::test::server;
using Purpose = core::EventTimers::Purpose;

namespace {

class RevokedDeviceConnectionTest : public AccountFixture
{
protected:
    // What the chat inbox does with the connection: every event but "ready" starts a check of
    // the inbox on the shared client, and the clean-up's chat stop ends the connection.
    void startInbox(const StoredAccount &account)
    {
        core::EventConnectionOptions options;
        options.tls = server().sslConfiguration();
        options.timers = timers;
        connection = std::make_unique<core::EventConnection>(
            server().origin().toString(), std::string(account.deviceSecret.text()),
            [this, bearer = account.deviceSecret.bearer()](const core::Event &event) {
                events.push_back(event.value("type", ""));
                if (event.value("type", "") != "ready")
                    checkInbox(bearer);
            },
            std::move(options));
        container->read(core::session::accountCleanupStepsProvider)->stopChats
            = [this]() -> QCoro::Task<void> {
            ++stops;
            connection->stop();
            co_return;
        };
        connection->start();
    }

    QCoro::Task<void> checkInbox(std::string bearer)
    {
        const auto client = container->read(core::httpClientProvider);
        core::HttpRequest request;
        request.path = QStringLiteral("/api/v1/chats");
        request.headers.set("Authorization", QByteArray::fromStdString(bearer));
        try {
            co_await client->send(std::move(request));
            checks.push_back("answered");
        } catch (const core::HttpFailure &failure) {
            checks.push_back(isDeviceRevokedAnswer(failure) ? "deviceRevoked" : "failed");
        }
    }

    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    std::unique_ptr<core::EventConnection> connection;
    std::vector<std::string> events;
    std::vector<std::string> checks;
    int stops = 0;
};

} // namespace

TEST_F(RevokedDeviceConnectionTest, TheServerEndsTheConnectionAndTheCleanUpRuns)
{
    // This device and a second one of the same account, known to the server.
    const StoredAccount account = StoredAccount::pending("vera", std::nullopt)
                                      .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000));
    const DeviceSecret other = DeviceSecret::generate();
    server().addAccount(QString::fromStdString(account.id),
        QString::fromUtf8(account.deviceSecret.text()),
        QJsonObject {{"nickname", "vera"},
            {"devices",
                QJsonArray {QJsonObject {{"deviceSecret", QString::fromUtf8(other.text())}}}}});
    ASSERT_TRUE(settle(container->read(accountStoreProvider)->save(account)).succeeded());
    ASSERT_EQ(state().account, account);
    auto observer = container->listen<DeviceRevocationObserver>(
        deviceRevocationObserverProvider, [](auto) {});

    startInbox(account);
    ASSERT_TRUE(spinUntil([&] { return !events.empty(); }));
    ASSERT_EQ(events, std::vector<std::string> {"ready"});

    // The other device revokes this one.
    core::HttpClientOptions options;
    options.baseUrl = server().origin();
    options.tls = server().sslConfiguration();
    core::HttpClient elsewhere(options);
    core::HttpRequest list;
    list.path = QStringLiteral("/api/v1/devices");
    list.headers.set("Authorization", QByteArray::fromStdString(other.bearer()));
    const auto devices = settle(elsewhere.send(list));
    ASSERT_TRUE(devices.succeeded());
    std::string thisDevice;
    for (const auto &device : (*devices.value->json)["devices"]) {
        if (!device["current"].get<bool>())
            thisDevice = device["id"].get<std::string>();
    }
    ASSERT_FALSE(thisDevice.empty());
    core::HttpRequest revoke = list;
    revoke.method = "DELETE";
    revoke.path = QStringLiteral("/api/v1/devices/") + QString::fromStdString(thisDevice);
    ASSERT_TRUE(settle(elsewhere.send(revoke)).succeeded());

    ASSERT_TRUE(spinUntil([&] { return state().error.has_value(); }));
    EXPECT_EQ(events, (std::vector<std::string> {"ready", "disconnected"}));
    EXPECT_EQ(checks, std::vector<std::string> {"deviceRevoked"})
        << "the check still fails for its caller";
    EXPECT_EQ(state().error, "Устройство отключено с другого устройства.");
    EXPECT_EQ(state().account, std::nullopt);
    EXPECT_EQ(container->read(activeAccountProvider), nullptr);
    EXPECT_FALSE(keychain->peek(SecureAccountStore::kAccountKey));
    EXPECT_FALSE(keychain->peek(SecureAccountStore::kLogoutKey));

    // The clean-up stopped the connection: the retry after the loss is gone and nothing more
    // reaches the owner.
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(connection->isStarted());
    EXPECT_EQ(timers->pending(Purpose::Retry), std::nullopt);
    EXPECT_EQ(server().log(QStringLiteral("GET"), QStringLiteral("/api/v1/events")).size(), 1);
}
