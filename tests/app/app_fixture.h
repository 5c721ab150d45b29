#pragma once

// App's screens over a state container of their own: an in-memory keychain (seeded with the
// account a test needs), the host's channels, a shared HTTP client that never gets an answer,
// no diagnostics, and a browser that only records what it was asked to open.

#include "core/channels/host_channel.h"
#include "core/config/product_site.h"
#include "core/diagnostics/client_diagnostics.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "core/storage/memory_key_value_store.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/data/secure_account_store.h"
#include "features/history/application/history_providers.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_providers.h"
#include "host_double.h"
#include "settle.h"

#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(App_RootPlugin)
Q_IMPORT_QML_PLUGIN(App_AccountsPlugin)
Q_IMPORT_QML_PLUGIN(App_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(App_HistoryPlugin)
Q_IMPORT_QML_PLUGIN(App_PinPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(App_ServiceChatPlugin)
Q_IMPORT_QML_PLUGIN(App_ContactsPlugin)
Q_IMPORT_QML_PLUGIN(App_UsersPlugin)
Q_IMPORT_QML_PLUGIN(App_ContactRequestsPlugin)
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_CallsPlugin)
Q_IMPORT_QML_PLUGIN(App_DevicesPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

namespace app_testing {

class AppFixture : public ::testing::Test
{
public:
    void SetUp() override { reset(); }

    // A fresh process: a new container over a new, empty keychain.
    void reset()
    {
        keychain = std::make_shared<core::MemoryKeyValueStore>();
        m_keychain.reset();
        scope = std::make_unique<core::state::Container>();
        core::state::Container &container = *scope;
        container.overrideWith(core::secureKeyValueStoreProvider, [this](core::state::Ref &) {
            return m_keychain ? m_keychain : std::shared_ptr<core::KeyValueStore>(keychain);
        });
        container.overrideWithValue(core::hostMessengerProvider, host.appEnd());
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(QUrl(QStringLiteral("https://127.0.0.1:9")));
        });
        container.overrideWithValue(core::clientDiagnosticsProvider, quietDiagnostics());
        container.overrideWithValue(
            core::urlOpenerProvider, std::make_shared<core::UrlOpener>([this](const QUrl &url) {
                opened.push_back(url);
                return true;
            }));
        // The history key is open unless a test holds it back (see historyKey), or the test
        // runs the history's own key holder against a server.
        historyKey = std::make_shared<history::HistoryKeyHolder>();
        if (historyKeyOpen)
            openHistoryKey();
        if (!realHistoryKey)
            container.overrideWith(
                history::historyKeyProvider, [this](core::state::Ref &) { return historyKey; });
    }

    void openHistoryKey()
    {
        historyKey->settle(std::make_shared<history::HistoryKey>(
            "anna.k", 1, core::SecretBytes::random(32), history::HistoryCrypto::instance()));
    }

    // Diagnostics whose reports go nowhere: no report leaves a test.
    std::shared_ptr<core::ClientDiagnostics> quietDiagnostics()
    {
        core::ClientDiagnosticsOptions options;
        options.statePath = m_scratch.filePath(QStringLiteral("client_diagnostics_v1.json"));
        options.metadata = [] {
            return core::DiagnosticMetadata {
                QStringLiteral("0.1.0"), QStringLiteral("1"), QStringLiteral("linux")};
        };
        options.senders.anonymous
            = [](nlohmann::ordered_json) -> QCoro::Task<bool> { co_return false; };
        options.senders.device
            = [](nlohmann::ordered_json, std::string) -> QCoro::Task<bool> { co_return false; };
        options.senders.bind = options.senders.device;
        options.clock = [] { return std::chrono::steady_clock::now(); };
        options.codeOf = core::defaultFailureCode;
        return std::make_shared<core::ClientDiagnostics>(std::move(options));
    }

    // Another keychain in place of the in-memory one, before anything reads it.
    void useKeychain(std::shared_ptr<core::KeyValueStore> other) { m_keychain = std::move(other); }

    accounts::StoredAccount storeAccount(bool active, std::optional<std::string> name = "Анна")
    {
        auto account = accounts::StoredAccount::pending("anna.k", std::move(name));
        if (active)
            account = account.activate(core::UtcTime::now());
        accounts::SecureAccountStore store(keychain, keychain);
        EXPECT_TRUE(settle(store.save(account)).succeeded());
        // Unlocked, as after the PIN gate, unless a test is about the gate itself.
        if (active && pinSessionOpen)
            container()
                .read(pin::pinSessionProvider)
                ->unlock(account.id, std::nullopt, core::SecretBytes::random(32));
        return account;
    }
    void storeLogoutMarker(const std::string &accountId, bool local)
    {
        accounts::SecureAccountStore store(keychain, keychain);
        EXPECT_TRUE(settle(store.beginLogout(accountId, local)).succeeded());
    }
    bool accountLoaded()
    {
        return !container().read(accounts::accountControllerProvider)->state().isLoading();
    }
    core::state::Container &container() { return *scope; }

    testing_support::HostDouble host;
    std::shared_ptr<core::MemoryKeyValueStore> keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    std::unique_ptr<core::state::Container> scope;
    std::vector<QUrl> opened;
    // Set before reset() to start with the history key still loading.
    bool historyKeyOpen = true;
    // Whether storeAccount opens a PIN session for an active account.
    bool pinSessionOpen = true;
    // Set before reset(): the history's own key holder instead of the fixed key.
    bool realHistoryKey = false;
    std::shared_ptr<history::HistoryKeyHolder> historyKey;

private:
    std::shared_ptr<core::KeyValueStore> m_keychain;
    QTemporaryDir m_scratch;
};

} // namespace app_testing
