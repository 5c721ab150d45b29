/*
 * Joins the parts of a receiving device so that a test can steer each step. Receiver ties a Device
 * to one FakePreKeys and hands both to the ProbePools it makes; the bundles these publish land in
 * FakePreKeys::pool, where a test can take one for AlertForge to encrypt to, and the finished item
 * goes into FakeInbox. Hooks are awaited inside the fake calls, before the failure flags and
 * reported values are read, so a hook can both hold a call open and decide how it ends.
 */
#pragma once

// The receiving side of one account over the engines fixture: a pre-key endpoint kept in memory
// that a test scripts (stock, failures, hooks), a pool that also lets a test rewrite the
// committed receiver state, and a reader of the state the server holds.

#include "emergency_engines_fixture.h"
#include "features/emergency/application/emergency_receiver_pool.h"
#include "features/emergency/crypto/emergency_signal_store.h"
#include "features/emergency/data/emergency_inbox_gateway.h"
#include "features/emergency/data/emergency_pre_keys_gateway.h"
#include "features/emergency/domain/emergency_receiver_state.h"

#include <QCryptographicHash>
#include <map>
#include <nlohmann/json.hpp>
#include <sigproto/rng.h>
#include <sigproto/session.h>

namespace emergency::testing {

using Json = nlohmann::json;

class FakePreKeys final : public EmergencyPreKeysGateway
{
public:
    QCoro::Task<> publish(std::int64_t keyVersion, std::int64_t storeVersion,
        std::vector<EmergencyPublicPreKey> keys) override
    {
        // Counts attempts: a batch is noted here even when the publish then fails, while
        // storeVersions and pool change after a success.
        batches.push_back(keys.size());
        if (onPublish)
            co_await onPublish();
        if (failPublish)
            throw EmergencyAccountStoreFailure("Нет связи с сервером.");
        storeVersions.push_back(storeVersion);
        // A new key version does not empty the pool, so sets published for an older version still
        // count as available until the test clears them.
        version = keyVersion;
        for (const auto &key : keys)
            pool[key.keyId] = key.bundle;
    }
    QCoro::Task<EmergencyPreKeyReadiness> readiness(std::string) override
    {
        ++readinessAsked;
        if (onReadiness)
            co_await onReadiness();
        EmergencyPreKeyReadiness answer;
        // The overrides replace the real figures independently, so a test can report a wrong
        // version with a true count or the reverse.
        answer.keyVersion = reportVersion.value_or(version);
        answer.availableKeys = reportAvailable.value_or(std::int64_t(pool.size()));
        co_return answer;
    }

    std::int64_t version = 1;
    // Bundles by key id. Erasing entries plays the part of the server having handed them out.
    std::map<std::int64_t, Json> pool;
    std::vector<std::size_t> batches;
    std::vector<std::int64_t> storeVersions;
    int readinessAsked = 0;
    bool failPublish = false;
    std::optional<std::int64_t> reportVersion;
    std::optional<std::int64_t> reportAvailable;
    std::function<QCoro::Task<void>()> onPublish;
    std::function<QCoro::Task<void>()> onReadiness;
};

// A pool whose committed state a test may edit, through the same load and commit as every pass.
class ProbePool final : public EmergencyReceiverPool
{
public:
    using EmergencyReceiverPool::EmergencyReceiverPool;

    // Goes through run() like the pool's other operations, so it obeys the same exclusion. The
    // lambda is no coroutine itself: it passes its copy of the change on to runEdit, whose own
    // frame keeps that copy across the suspensions.
    QCoro::Task<void> edit(std::function<void(Json &)> change)
    {
        std::function<QCoro::Task<void>()> operation = [this, change] { return runEdit(change); };
        auto step = run(std::move(operation));
        co_await std::move(step);
    }

private:
    QCoro::Task<void> runEdit(std::function<void(Json &)> change)
    {
        auto step1 = load();
        const auto loaded = co_await std::move(step1);
        // The change works on a separate copy of the state, and commit gets both this copy and
        // what was loaded. An exception thrown by the change therefore ends the edit before
        // anything is committed.
        const auto state = std::make_shared<Json>(receiverState(loaded));
        change(*state);
        auto step2 = commit(loaded, state);
        co_await std::move(step2);
        discard(loaded.snapshot);
    }
};

// Calls to pool() give separate pools over the same device, server and pre-key endpoint, so two of
// them can race each other.
struct Receiver
{
    explicit Receiver(
        AccountServer &server, const std::string &device = kDevice, std::int64_t generation = 3)
        : device(server, device, generation)
    { }

    std::shared_ptr<ProbePool> pool()
    {
        return std::make_shared<ProbePool>(device.keychain, device.barrier, device.session,
            device.historyKey, device.server.keys, device.server.store, preKeys, device.owner);
    }

    // The receiver state of the copy the server holds (empty object when it holds none).
    Json held()
    {
        const auto snapshots = *testing_support::settle(EmergencyAccountSnapshot::create()).value;
        const std::function<bool()> always = [] { return true; };
        // Needs a copy on the server, so call it after the device's set-up has stored one.
        const auto &copy = *device.server.store->held;
        const auto opened = snapshots->open(copy.ciphertext, always, *device.historyKey,
            device.ownDeclaration().rootPublicKey, device.session, copy.version);
        // The bytes are taken out before the opened snapshot is disposed and are parsed
        // afterwards.
        const auto bytes = opened->receiverState();
        opened->dispose();
        if (bytes.size() == 0)
            return Json::object();
        return Json::parse(bytes.view().begin(), bytes.view().end());
    }

    Device device;
    std::shared_ptr<FakePreKeys> preKeys = std::make_shared<FakePreKeys>();
};

// An inbox kept in memory: pages of the items a test puts there, with the marks the server keeps.
class FakeInbox final : public EmergencyInboxGateway
{
public:
    QCoro::Task<EmergencyInboxPage> list(std::int64_t after) override
    {
        ++lists;
        if (onList)
            co_await onList();
        // failOnce clears itself when it fires, so the next call succeeds. While failList is set
        // it is not looked at and stays armed.
        if (failList || std::exchange(failOnce, false))
            throw EmergencyInboxFailure("Нет связи с сервером.");
        EmergencyInboxPage page;
        // Items must be kept in ascending sequence, since the last one is taken as the newest.
        // With sequences 1, 2, 3 and a page size of 2, list(0) gives 1 and 2 with cursor 2 and
        // hasMore true; list(2) gives 3 with cursor 3 and hasMore false.
        for (const auto &item : items) {
            if (item.sequence > after && page.items.size() < pageSize)
                page.items.push_back(item);
        }
        const auto last = items.empty() ? after : items.back().sequence;
        // An empty page still reports a cursor, never lower than the one asked with, so a reader
        // cannot be sent backwards.
        page.inboxCursor = page.items.empty() ? std::max(after, last) : page.items.back().sequence;
        page.hasMore = page.inboxCursor < last;
        co_return page;
    }
    QCoro::Task<> saved(std::string alertId) override
    {
        // Recorded even for an id that is not in the inbox; such a call changes nothing else.
        acknowledged.push_back(alertId);
        for (auto &item : items)
            if (item.alertId == alertId)
                item.saved = true;
        co_return;
    }
    QCoro::Task<> remove(std::string alertId) override
    {
        // Recorded before the notFound failure, so a test can count attempts that were refused.
        removed.push_back(alertId);
        if (notFound)
            throw EmergencyInboxFailure(
                "Входящие тревоги недоступны.", EmergencyInboxFailure::kNotFound);
        // Listed again under a new sequence, as the server does, so other devices see it.
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (it->alertId == alertId && !it->deleted) {
                // Copied before erase, which invalidates the iterator; for the same reason the
                // loop ends right after the item is put back.
                auto tombstone = *it;
                items.erase(it);
                tombstone.deleted = true;
                tombstone.ciphertext.reset();
                tombstone.manifest.reset();
                tombstone.sequence = (items.empty() ? 0 : items.back().sequence) + 1;
                tombstone.sequence = std::max(tombstone.sequence, ++lastSequence);
                lastSequence = tombstone.sequence;
                items.push_back(tombstone);
                break;
            }
        }
        co_return;
    }

    std::vector<EmergencyInboxItem> items;
    std::size_t pageSize = 50;
    std::vector<std::string> acknowledged;
    std::vector<std::string> removed;
    int lists = 0;
    std::int64_t lastSequence = 0;
    bool failList = false;
    bool failOnce = false;
    bool notFound = false;
    std::function<QCoro::Task<void>()> onList;
};

// alertId(7) ends in twelve digits, 000000000007. The buffer holds the 36 characters of a UUID and
// the terminator, which suits numbers from 0 up to the largest int.
inline std::string alertId(int n)
{
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A sender device of another account, made from the same secrets that pinPeer(9) pins, writing
// alerts by hand the way the material builder does, with hooks to break each part.
struct AlertForge
{
    std::string sender = kOtherAccount;
    std::string senderDevice = kDevice;
    std::uint8_t pairValue = 9;
    std::uint8_t rootValue = 12;
    std::string attempt = "0123456789abcdef0123456789abcdef";
    // Runs before encryption, so the altered payload arrives in a message that decrypts correctly.
    std::function<void(Json &)> editPayload;
    // Runs after the digest is in place and before signing, so the altered manifest still carries
    // a valid signature.
    std::function<void(Json &)> editManifest;
    // Turns the manifest into the exact text that is signed and sent, letting a test vary the
    // spelling without touching the values.
    std::function<std::string(const Json &)> writeManifest = [](const Json &m) { return m.dump(); };

    // Builds one inbox item in a fixed order: a session from the recipient's bundle, the encrypted
    // payload, a manifest with the digest of that message, and the signature over the manifest's
    // text. Later steps use the bytes of earlier ones, so moving a hook changes which check it can
    // break.
    EmergencyInboxItem make(const std::string &id, std::int64_t sequence,
        const std::string &recipient, std::int64_t keyId, const Json &bundle,
        const std::string &instruction) const
    {
        const auto pair = recipientPair(pairValue);
        // The 13 here and in signWithSeed below have to stay the same, or the signature would not
        // match the certificate's public key.
        const auto material = EmergencyOwnKeys::instance()->restore(
            sender, senderDevice, filled(11), pair.view(), filled(rootValue), filled(13), 1, 1);
        sigproto::SystemRng rng;
        // The Signal identity is generated anew for each alert and is not the pinned pair; the
        // sender's lasting keys enter through the signed manifest and its certificate.
        auto state = EmergencySignalStore::create(
            sigproto::IdentityKeyPair::generate(rng).serialize().view());
        EmergencySignalStore store(state);
        const sigproto::ProtocolAddress to(recipient + "/account-store", 1);
        const sigproto::ProtocolAddress from(sender + "/" + senderDevice + "/" + attempt, 1);
        store.pin(EmergencySignalStore::addressKey(to), bundle.at("identityKey"));
        const sigproto::Timestamp now {1'765'000'000'000};
        // Writes the session into the store, which encrypt() below then needs for the same two
        // addresses.
        sigproto::process_prekey_bundle(
            EmergencySignalStore::bundle(keyId, bundle), to, from, store, store, now, rng);
        Json payload = Json::object();
        payload["purpose"] = "vesk/emergency/1";
        payload["account"] = sender;
        payload["device"] = senderDevice;
        payload["attempt"] = attempt;
        payload["event"] = attempt;
        payload["revision"] = 1;
        payload["recipient"] = recipient;
        payload["recipientDevice"] = "account-store";
        payload["keyVersion"] = 1;
        payload["instruction"] = instruction;
        if (editPayload)
            editPayload(payload);
        const auto text = payload.dump();
        const auto message = sigproto::encrypt(
            std::vector<std::uint8_t>(text.begin(), text.end()), to, from, store, store, now, rng);
        const QByteArray serialized(reinterpret_cast<const char *>(message.serialized.data()),
            qsizetype(message.serialized.size()));
        // Hashes the serialized message itself, not the Base64 text that goes into the item.
        const auto digest = QCryptographicHash::hash(serialized, QCryptographicHash::Sha256)
                                .toHex()
                                .toStdString();
        Json manifest = Json::array({"vesk/emergency/1", sender, senderDevice, attempt, 1,
            Json::array({Json::array({recipient, "account-store", 1, 3, digest})})});
        if (editManifest)
            editManifest(manifest);
        const auto manifestText = writeManifest(manifest);
        // Read before dispose(), because the item's signer fields are filled from it afterwards.
        const auto certificate = material->certificate();
        material->dispose();
        EmergencyInboxItem item;
        item.alertId = id;
        item.senderId = sender;
        item.senderDeviceId = senderDevice;
        // Later sequences get later times, one second apart: sequence 5 is accepted 5000 ms after
        // the base time.
        item.acceptedAt = core::UtcTime::fromMilliseconds(1'765'000'000'000 + sequence * 1000);
        item.sequence = sequence;
        item.settingsRevision = 1;
        item.signerSerial = certificate.serial;
        item.keyVersion = 1;
        item.signalType = 3;
        item.ciphertext = serialized.toBase64().toStdString();
        item.manifest = b64(manifestText);
        item.signature = signWithSeed(13, manifestText);
        item.signerPublicKey = certificate.publicKey;
        item.signerCertificate = certificate.certificate;
        item.signerRootVersion = certificate.rootVersion;
        item.signerRootSignature = certificate.rootSignature;
        return item;
    }
};

} // namespace emergency::testing
