#pragma once

// The account area on the stand-in server: a state container whose keychain is an in-memory
// store (kept across "restarts": a new container over the same store), whose host answers the
// private-directory channel, and whose shared HTTP client trusts only the server's CA. Client
// diagnostics report to the same server, with their state file in a folder of the test.

#include "core/channels/host_channel.h"
#include "core/network/http_client_provider.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/container.h"
#include "core/storage/chat_storage_directory.h"
#include "core/storage/key_value_store_provider.h"
#include "core/storage/memory_key_value_store.h"
#include "core/storage/storage_failure_diagnostics.h"
#include "diagnostics_fixture.h"
#include "features/accounts/application/account_providers.h"
#include "host_double.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonObject>
#include <gtest/gtest.h>
#include <memory>

namespace accounts::test {

inline StandInServer &server()
{
    return StandInServer::shared();
}

class AccountFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server().reset();
        host.handle(QString::fromLatin1(core::kPrivateStorageChannelName),
            [](const QString &method, const QVariant &, core::ChannelReplyCallback reply) {
                if (method == QStringLiteral("chatDirectory"))
                    reply(core::ChannelReply::success(QStringLiteral("/tmp/vesk-private-chats")));
                else
                    reply(core::ChannelReply::notImplemented());
            });
        restart();
    }

    // A new process over the same keychain: a new container and a new client.
    void restart()
    {
        container = std::make_unique<core::state::Container>();
        container->overrideWithValue<core::KeyValueStore>(
            core::secureKeyValueStoreProvider, keychain);
        container->overrideWithValue(core::hostMessengerProvider, host.appEnd());
        container->overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
        container->overrideWithValue(core::clientDiagnosticsProvider, diagnostics.make());
        fillOtherAreasCleanupSteps();
    }

    // The other areas are not in this executable; in the program each fills its own steps, and
    // the clean-up refuses to run while one is empty.
    void fillOtherAreasCleanupSteps()
    {
        auto steps = container->read(core::session::accountCleanupStepsProvider);
        steps->pinIdentity = [](const std::string &) {
            return std::optional<core::session::PinEnvelopeIdentity>();
        };
        steps->lockPinSession = [] {};
        steps->stopChats = []() -> QCoro::Task<void> { co_return; };
        steps->eraseSecurityNotices = [](core::SecretBytes) -> QCoro::Task<void> { co_return; };
        steps->clearCallKeys = [](std::string) -> QCoro::Task<void> { co_return; };
        steps->hangUpCall = []() -> QCoro::Task<void> { co_return; };
        steps->clearPinScopes = [](std::string, std::optional<core::session::PinEnvelopeIdentity>,
                                    bool) -> QCoro::Task<void> { co_return; };
        steps->deletePhotoCache = [](std::string) -> QCoro::Task<void> { co_return; };
        steps->deleteChatVault = [](QString, std::string) -> QCoro::Task<void> { co_return; };
        steps->requestHistoryReset
            = [](core::session::PinEnvelopeIdentity) -> QCoro::Task<void> { co_return; };
        steps->dropNotificationPayload = [] {};
        steps->rebuildAccountHolders = [] {};
    }

    // The controller, watched for the test's length, once its first load has ended.
    std::shared_ptr<AccountController> controller()
    {
        if (!m_watch) {
            m_watch = std::make_unique<core::state::Subscription>(
                container->listen<AccountController>(accountControllerProvider, [](auto) {}));
        }
        auto controller = container->read(accountControllerProvider);
        EXPECT_TRUE(spinUntil([&] { return !controller->state().isLoading(); }));
        return controller;
    }

    const AccountState &state()
    {
        const auto &current = controller()->state();
        const auto *value = current.value();
        EXPECT_NE(value, nullptr) << (current.hasError()
                ? core::StorageFailureDiagnostics::code(current.error())
                : std::string("loading"));
        static const AccountState none;
        return value ? *value : none;
    }

    void TearDown() override
    {
        m_watch.reset();
        container.reset();
    }

    void dropController() { m_watch.reset(); }

    std::shared_ptr<core::MemoryKeyValueStore> keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    testing_support::HostDouble host;
    DiagnosticsFixture diagnostics;
    std::unique_ptr<core::state::Container> container;

private:
    std::unique_ptr<core::state::Subscription> m_watch;
};

} // namespace accounts::test
