// Shared setup of the link service tests: the stand-in server with a registered account, the
// existing device's and the new device's services, and a history key to hand over.
#pragma once

#include "account_side_fixture.h"
#include "core/encoding/base64.h"
#include "features/devices/application/device_link_service.h"
#include "features/devices/crypto/device_link_crypto.h"
#include "features/devices/domain/device_link_failure.h"
#include "features/devices/domain/device_link_qr.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/history/data/history_api.h"

#include <QJsonDocument>

namespace devices::test {

using api::test::TestAccount;

// Tests derive from this or use it directly; account, service and historyKey exist only once SetUp
// has run, so an overriding SetUp has to call this one first.
class DeviceLinkTest : public api::test::AccountSideTest
{
protected:
    void SetUp() override
    {
        AccountSideTest::SetUp();
        crypto = DeviceLinkCrypto::instance();
        // One service plays both devices; the credential or secret passed to each call says which
        // side speaks.
        service = std::make_shared<DeviceLinkService>(client(), crypto);
        owner = signUp("anna");
        account = accounts::StoredAccount {.id = owner.id,
            .nickname = owner.nickname,
            .displayName = std::string("Анна"),
            .deviceSecret = accounts::DeviceSecret::fromText(owner.secret),
            .phase = accounts::AccountPhase::Active,
            .createdAt = core::UtcTime::parse("2025-03-01T09:05:00Z")};
        // Generation 2 is a local value only: no share has been made at the server yet. A test
        // that needs the two to agree calls shareHistory().
        historyKey = std::make_shared<history::HistoryKey>(owner.id, 2,
            core::SecretBytes(std::vector<std::uint8_t>(32, 0x5a)),
            history::HistoryCrypto::instance());
    }

    // The account's history as its first device set it up: the server's share, and the key
    // under it this device holds. Returns the share's generation.
    std::int64_t shareHistory()
    {
        // The share is made before the key, because the key has to carry the generation the server
        // answers with.
        history::HistoryApi ownerHistory(client(), owner.secret);
        const auto share = ok(ownerHistory.createKey());
        historyKey = std::make_shared<history::HistoryKey>(owner.id, share.generation,
            core::SecretBytes(std::vector<std::uint8_t>(32, 0x5a)),
            history::HistoryCrypto::instance());
        return share.generation;
    }

    // Runs a step that has to succeed and returns its value. On failure there is no T to return,
    // so it throws after recording, which ends the test.
    template <class T> static T ok(QCoro::Task<T> task)
    {
        auto outcome = testing_support::settle(std::move(task));
        if (!outcome.succeeded()) {
            ADD_FAILURE() << (outcome.timedOut ? "timed out" : "failed");
            throw std::runtime_error("step failed");
        }
        // Moved out, so T need not be copyable.
        return std::move(*outcome.value);
    }
    // Nothing depends on a value here, so a failed step is recorded and the test goes on.
    static void ok(QCoro::Task<void> task)
    {
        auto outcome = testing_support::settle(std::move(task));
        if (!outcome.succeeded())
            ADD_FAILURE() << (outcome.timedOut ? "timed out" : "failed");
    }

    // The message of the DeviceLinkFailure a step ends with.
    template <class T> static std::string refusal(QCoro::Task<T> task)
    {
        const auto outcome = testing_support::settle(std::move(task));
        // The bracketed results match none of the expected texts, so a comparison also fails on
        // success, on a timeout or on another kind of failure.
        if (const auto failure = outcome.template failure<DeviceLinkFailure>())
            return failure->message();
        return outcome.succeeded() ? "(succeeded)" : "(another failure)";
    }

    // newKey is separate from status.newPublicKey, so a test can approve with a pinned key that
    // differs from the one the server shows.
    LinkApproval approval(const api::LinkStatus &status, std::shared_ptr<DeviceLinkKeyPair> keys,
        const std::string &newKey, const std::string &secret) const
    {
        return LinkApproval {.status = status,
            .keys = std::move(keys),
            .newPublicKey = newKey,
            .linkSecret = secret,
            .account = *account,
            .historyKey = historyKey,
            .emergencyKeys = nullptr,
            .pinGrant = std::nullopt,
            .pinProof = std::nullopt,
            .localPinRequired = false};
    }

    // A link answer as a hostile server might send it.
    static QJsonObject linkAnswer(const api::LinkStatus &status, const QJsonObject &changes = {})
    {
        auto link = QJsonDocument::fromJson(
            QByteArray::fromStdString(api::standardSerializers().serialize(status).dump()))
                        .object();
        // Changes go over the serialized status key by key: {"id", x} replaces the id and leaves
        // the rest, and a name not yet there is added.
        for (auto it = changes.begin(); it != changes.end(); ++it)
            link[it.key()] = it.value();
        return QJsonObject {{"ok", true}, {"link", link}};
    }

    std::shared_ptr<const DeviceLinkCrypto> crypto;
    std::shared_ptr<DeviceLinkService> service;
    TestAccount owner;
    std::optional<accounts::StoredAccount> account;
    std::shared_ptr<history::HistoryKey> historyKey;
};

inline std::shared_ptr<DeviceLinkKeyPair> freshKeys()
{
    return std::make_shared<DeviceLinkKeyPair>(DeviceLinkCrypto::instance()->generate());
}

} // namespace devices::test
