#pragma once

// One device of one account as App assembles it, in a state container of its own over the
// stand-in server: its own keychain, chat directory and host, and everything else installed by
// the program's own wiring.

#include "app_wiring.h"
#include "chat_side_fixture.h"
#include "core/channels/host_channel.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "core/storage/chat_storage_directory.h"
#include "core/storage/key_value_store_provider.h"
#include "core/storage/memory_key_value_store.h"
#include "features/accounts/application/account_providers.h"
#include "features/history/application/history_providers.h"
#include "host_double.h"

#include <memory>

namespace app::test {

// `active` false leaves the account pending, as before its activation; `keychain` is the
// device's secure store.
inline void assembleAccount(core::state::Container &c, testing_support::HostDouble &host,
    const QString &chatDirectory, const api::test::TestAccount &account,
    std::shared_ptr<core::HttpClient> client, bool active = true,
    std::shared_ptr<core::KeyValueStore> keychain = std::make_shared<core::MemoryKeyValueStore>())
{
    host.handle(QString::fromLatin1(core::kPrivateStorageChannelName),
        [chatDirectory](const QString &method, const QVariant &, core::ChannelReplyCallback reply) {
            if (method == QStringLiteral("chatDirectory"))
                reply(core::ChannelReply::success(chatDirectory));
            else
                reply(core::ChannelReply::notImplemented());
        });
    c.overrideWithValue(core::hostMessengerProvider, host.appEnd());
    c.overrideWithValue(core::httpClientProvider, std::move(client));
    c.overrideWithValue<core::KeyValueStore>(core::secureKeyValueStoreProvider, keychain);
    c.overrideWithValue(history::historyFailureReporterProvider,
        std::make_shared<history::HistoryFailureReporter>());
    accounts::StoredAccount stored {account.id, account.nickname, std::nullopt,
        accounts::DeviceSecret::fromText(account.secret), accounts::AccountPhase::Pending,
        std::nullopt};
    if (active) {
        stored.phase = accounts::AccountPhase::Active;
        stored.createdAt = core::UtcTime::now();
    }
    c.overrideWithValue(
        accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(stored));
    installAppWiring(c);
}

} // namespace app::test
