/*
 * Builds an account, an in-memory keychain, a fake gateway and a fake PIN session, and overrides
 * the container's providers so that history code reads these objects in place of the real ones.
 * Tests steer a case by changing the shared members, or by replacing the session, which also
 * rebuilds the gateway provider. Errors handed to the failure reporter end up as text in a list
 * the test can inspect. The overrides capture the fixture's address, so it has to stay in place
 * while the container is used.
 */
#pragma once
// A state container with the history's holders wired to in-memory doubles: the active account,
// the keychain, the server (a fake gateway) and a PIN session the test controls.

#include "core/network/http_client_provider.h"
#include "core/session/account_cleanup_steps.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "core/storage/memory_key_value_store.h"
#include "fake_gateway.h"
#include "features/accounts/application/account_providers.h"
#include "features/history/application/history_providers.h"
#include "features/history/application/pin_access.h"
#include "history_test_support.h"

namespace history::test {

class FakePinSession final : public PinSessionAccess
{
public:
    std::uint64_t id = 0;
    std::optional<std::string> account;
    std::optional<PinEnvelopeIdentity> identity;
    std::optional<std::vector<std::uint8_t>> localKey;
    std::optional<std::vector<std::uint8_t>> grant;
    bool leaseIsValid = true;
    int locks = 0;

    std::uint64_t sessionId() const override { return id; }
    std::optional<std::string> accountId() const override { return account; }
    std::optional<PinEnvelopeIdentity> envelopeIdentity() const override { return identity; }
    bool leaseValid() const override { return leaseIsValid; }
    std::optional<core::SecretBytes> pinProofFor(const std::string &) const override { return {}; }
    std::optional<core::SecretBytes> pinGrantFor(const std::string &accountId) const override
    {
        // An empty optional differs from every string, so a session without an account gives no
        // grant either.
        if (account != accountId || !grant)
            return std::nullopt;
        // Built from the test's own bytes, which stay in the field, so the grant can be asked for
        // again.
        return core::SecretBytes(*grant);
    }
    std::optional<core::SecretBytes> localPinKeyFor(const std::string &accountId) const override
    {
        if (account != accountId || !localKey)
            return std::nullopt;
        return core::SecretBytes(*localKey);
    }
    // Only counts the call: account, key and grant stay set, so a test that needs them gone must
    // clear them itself.
    void lock() override { ++locks; }
};

struct HoldersFixture
{
    core::state::Container container;
    std::shared_ptr<core::MemoryKeyValueStore> keychain
        = std::make_shared<core::MemoryKeyValueStore>();
    std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
    std::shared_ptr<FakePinSession> session = std::make_shared<FakePinSession>();
    std::shared_ptr<accounts::StoredAccount> account;
    std::vector<std::string> reported;

    explicit HoldersFixture(bool active = true)
    {
        auto stored = accounts::StoredAccount::pending("nick", std::nullopt);
        // Passing false leaves the account pending; the provider still returns it, not null.
        if (active)
            stored = stored.activate(core::UtcTime::now());
        account = std::make_shared<accounts::StoredAccount>(stored);
        container.overrideWith(
            accounts::activeAccountProvider, [this](core::state::Ref &) { return account; });
        container.overrideWithValue<core::KeyValueStore>(
            core::secureKeyValueStoreProvider, keychain);
        container.overrideWith(historyGatewayProvider,
            [this](core::state::Ref &ref) -> std::shared_ptr<HistoryGateway> {
                // The gateway returned is the same object each time; the watch is there so that
                // invalidating the session also rebuilds this provider and whatever depends on it.
                ref.watch(historyPinSessionProvider);
                return gateway;
            });
        container.overrideWith(historyPinSessionProvider,
            [this](core::state::Ref &) -> std::shared_ptr<PinSessionAccess> { return session; });
        // The sole-device check, when asked, finds no server: port 1 refuses at once.
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            core::HttpClientOptions options;
            options.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:1"));
            return std::make_shared<core::HttpClient>(std::move(options));
        });
        container.overrideWith(historyFailureReporterProvider, [this](core::state::Ref &) {
            return std::make_shared<HistoryFailureReporter>([this](std::exception_ptr e) {
                // Rethrowing is how the text is got out of an exception_ptr. Something not derived
                // from std::exception passes this catch and leaves the callback.
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception &x) {
                    reported.push_back(x.what());
                }
            });
        });
    }

    // The key holder's settled state (waits for it).
    std::shared_ptr<HistoryKeyHolder> settledKey()
    {
        auto holder = container.read(historyKeyProvider);
        spinUntil([&] { return !holder->state().isLoading(); });
        return holder;
    }
    // A new session replaces the old one.
    void replaceSession(std::shared_ptr<FakePinSession> next)
    {
        // Must come before the invalidation, because the provider's lambda reads this member when
        // it is rebuilt.
        session = std::move(next);
        container.invalidate(historyPinSessionProvider);
    }
};

} // namespace history::test
