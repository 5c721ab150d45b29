/*
 * Opens, creates and imports an account's history key, which the device stores only in sealed
 * form. The wrapping key is derived from a random half kept on the device and a share held by the
 * server; mode 2 adds the PIN proof and mode 3 the local key. unlock() and importKey() queue per
 * account, then take the protocol path if an envelope identity is set and the local path
 * otherwise. The local path reads the records of modes 3, 2 and 1, and creates, opens or upgrades
 * as needed. New records go through storeWrapped, which proves that they open again.
 */
#include "features/history/data/history_keys.h"

#include "core/encoding/base64.h"
#include "core/encoding/bounded_json.h"
#include "core/session/completion.h"
#include "features/history/application/pin_access.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/history/crypto/lenient_base64.h"
#include "features/history/data/history_gateway.h"
#include "features/history/data/history_keys_internal.h"
#include "features/history/data/history_keys_parsed.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

namespace history {

using namespace keys_detail;

namespace {

const char kNeedLocalPin[] = "Для открытия истории нужен локальный PIN.";
const char kNeedPin[] = "Для открытия истории нужен PIN.";
const char kKeyExists[] = "Ключ истории уже существует. Подключите устройство через QR.";
const char kRecordDamaged[] = "Ключ истории на устройстве повреждён.";

// Ties a sealed key to its mode, account and generation: mode 3, account a1, generation 5 gives
// "vesk/history-key/v3:a1:5". Sealing and opening must use the same text, so changing it would cut
// off records already stored.
std::string sealLabel(int mode, const std::string &accountId, std::int64_t generation)
{
    return "vesk/history-key/v" + std::to_string(mode) + ":" + accountId + ":"
        + std::to_string(generation);
}

} // namespace

namespace keys_detail {

// A missing, unreadable or wrongly sized half gives nullopt and leaves the decision to the caller,
// whereas unlockLocal decodes its half with a call that throws.
std::optional<core::SecretBytes> deviceHalfOf(const std::optional<std::string> &text)
{
    if (!text)
        return std::nullopt;
    auto bytes = core::base64::decode(*text);
    if (!bytes)
        return std::nullopt;
    core::SecretBytes half(*bytes);
    std::fill(bytes->begin(), bytes->end(), 0);
    if (half.size() != 32)
        return std::nullopt;
    return half;
}

} // namespace keys_detail

HistoryKeys::HistoryKeys(std::string accountId, std::shared_ptr<core::KeyValueStore> store,
    std::shared_ptr<HistoryGateway> gateway, std::shared_ptr<const HistoryCrypto> crypto,
    Options options)
    : m_accountId(std::move(accountId))
    , m_store(std::move(store))
    , m_gateway(std::move(gateway))
    , m_crypto(std::move(crypto))
    , m_options(std::move(options))
{ }

HistoryKeys::~HistoryKeys() = default;

// These names are how stored entries are found again. If one changed, a device would look as if it
// had no key, and unlockLocal could go on to create a new history.
std::string HistoryKeys::deviceKeyName(const std::string &accountId)
{
    return "zemaro.history.device.v1." + accountId;
}

std::string HistoryKeys::wrappedKeyName(const std::string &accountId)
{
    return "zemaro.history.wrapped.v1." + accountId;
}

// The record of mode 2, wrapped with the PIN proof. unlockLocal replaces it with a mode 3 record
// once a local key is set.
std::string HistoryKeys::protectedKeyName(const std::string &accountId)
{
    return "zemaro.history.wrapped.v2." + accountId;
}

std::string HistoryKeys::localWrappedKeyName(const std::string &accountId)
{
    return "zemaro.history.wrapped.v3." + accountId;
}

namespace {

// The last key operation begun for each account. A holder rebuilt while its predecessor still
// creates or migrates the records (a PIN change during the first opening) must not write the
// same entries at the same time: each one waits for the one before it.
std::map<std::string, core::session::Completion> &lastOperations()
{
    // No lock guards this map, so key operations have to start and end on one thread.
    static std::map<std::string, core::session::Completion> operations;
    return operations;
}

// One place in an account's queue. If A, B and C start in turn, B waits for A and C for B, since
// each remembers only the completion it found. It must be created before the operation's first
// wait, or two operations could miss each other.
class KeyOperationTurn
{
public:
    explicit KeyOperationTurn(std::string accountId)
        : m_accountId(std::move(accountId))
    {
        auto &operations = lastOperations();
        // The predecessor is looked up before this turn's own completion is stored; the other way
        // round the turn would wait for itself.
        if (const auto found = operations.find(m_accountId); found != operations.end())
            m_before = found->second;
        operations.insert_or_assign(m_accountId, m_done);
    }
    KeyOperationTurn(const KeyOperationTurn &) = delete;
    KeyOperationTurn &operator=(const KeyOperationTurn &) = delete;
    ~KeyOperationTurn()
    {
        // Runs on an exception too, so a failed operation does not hold up the next. Firing comes
        // before the check below: the entry is erased only if the account's last completion has
        // fired, and a later turn's unfired one stays.
        m_done.fire();
        auto &operations = lastOperations();
        if (const auto found = operations.find(m_accountId);
            found != operations.end() && found->second.fired())
            operations.erase(found);
    }
    const std::optional<core::session::Completion> &before() const { return m_before; }

private:
    std::string m_accountId;
    core::session::Completion m_done;
    std::optional<core::session::Completion> m_before;
};

} // namespace

QCoro::Task<std::shared_ptr<HistoryKey>> HistoryKeys::unlock()
{
    // The turn lives in the coroutine's frame and is held until the whole operation has ended, not
    // just until the first wait.
    const KeyOperationTurn turn(m_accountId);
    if (const auto before = turn.before())
        co_await *before;
    std::shared_ptr<HistoryKey> key;
    if (m_options.envelopeIdentity)
        key = co_await unlockProtocol();
    else
        key = co_await unlockLocal();
    co_return key;
}

QCoro::Task<void> HistoryKeys::importKey(core::SecretBytes key, std::int64_t generation)
{
    const KeyOperationTurn turn(m_accountId);
    if (const auto before = turn.before())
        co_await *before;
    // Each made before its wait: g++ 12 may destroy an argument made inside a co_await twice.
    if (m_options.envelopeIdentity) {
        auto import = importProtocol(std::move(key), generation);
        co_await std::move(import);
    } else {
        auto import = importLocal(std::move(key), generation);
        co_await std::move(import);
    }
}

// No local key at all is accepted here; only one that is set but no longer usable throws. Callers
// repeat the check after waits, because the key can become unusable while they are suspended.
void HistoryKeys::checkLocalKey() const
{
    if (m_options.localKey && !usable(m_options.localKey))
        throw HistoryFailure(kLocked);
}

QCoro::Task<void> HistoryKeys::checkLocalProtection()
{
    checkLocalKey();
    // Without a local key the code would work with a record of mode 1, which needs no PIN. An
    // account protected by a PIN is therefore refused before any record is read.
    if (!m_options.localKey && m_options.pinRecords) {
        const bool guarded = co_await m_options.pinRecords->protectedByPin(m_accountId);
        if (guarded)
            throw HistoryFailure(kNeedLocalPin);
    }
    checkLocalKey();
}

// Derives in one or two steps. The first always uses the v1 label, so mode 3 for account a1,
// generation 5 uses "vesk/history-wrap/v1:a1:5" and then "vesk/history-wrap/v3:a1:5" with the
// local key. Both labels must stay fixed for stored records to open.
core::SecretBytes HistoryKeys::wrapKey(
    const core::SecretBytes &deviceHalf, const HistoryShare &share, int mode) const
{
    const auto generation = std::to_string(share.generation);
    // The lambda keeps the joined halves in a scope of their own, so they are gone before the
    // second step.
    auto base = [&] {
        const auto key = joined(deviceHalf, share.share);
        return m_crypto->derive(
            key.view(), "vesk/history-wrap/v1:" + m_accountId + ":" + generation);
    }();
    if (mode == 1)
        return base;
    const auto &secret = mode == 2 ? m_options.pinProof : m_options.localKey;
    if (!usable(secret))
        throw HistoryFailure(kLocked);
    return m_crypto->deriveWithPin(base.view(), secret->view(),
        "vesk/history-wrap/v" + std::to_string(mode) + ":" + m_accountId + ":" + generation);
}

// Wrong shape, unreadable Base64 and a JSON error all end in the same failure. The generation is
// only read here; the caller compares it with the server's.
HistoryKeys::Parsed HistoryKeys::parse(const std::string &text) const
{
    try {
        const auto json = core::parseBoundedJson(text);
        if (json.is_object() && json.contains("generation")
            && json["generation"].is_number_integer() && json.contains("sealed")
            && json["sealed"].is_string()) {
            auto sealed = decodeBase64(json["sealed"].get<std::string>());
            if (sealed)
                return {json["generation"].get<std::int64_t>(), std::move(*sealed)};
        }
    } catch (const nlohmann::json::exception &) { }
    throw HistoryFailure(kRecordDamaged);
}

// createLocal and importLocal pass mode 1 or 3, the two modes they write.
std::string HistoryKeys::recordName(int mode) const
{
    return mode == 3 ? localWrappedKeyName(m_accountId) : wrappedKeyName(m_accountId);
}

// Only an explicit yes counts. Without a check, or with no answer from it, the server's existing
// history is left alone.
QCoro::Task<bool> HistoryKeys::newHistoryAllowed()
{
    if (!m_options.newHistoryCheck)
        co_return false;
    const auto answer = co_await m_options.newHistoryCheck();
    co_return answer.value_or(false);
}

QCoro::Task<std::shared_ptr<HistoryKey>> HistoryKeys::unlockLocal()
{
    co_await checkLocalProtection();
    const auto v3 = co_await m_store->read(localWrappedKeyName(m_accountId));
    const auto v2 = co_await m_store->read(protectedKeyName(m_accountId));
    const auto v1 = co_await m_store->read(wrappedKeyName(m_accountId));
    // The highest mode wins. If an interrupted upgrade left both v3 and v1, mode 3 is opened and
    // the older record is removed further down.
    const int mode = v3 ? 3 : v2 ? 2 : v1 ? 1 : 0;

    if (mode == 0) {
        // A device under the PIN lock keeps its key in the records of the lock's revisions, and
        // after a reset that keeps the PIN its new history is asked for there. Its holders are
        // built without the session's identity while the session is locked, and such a store
        // must neither ask the server nor start a history over the device's own. Only a device
        // that has no key yet (the lock's set-up remembers its revision first) goes on.
        const bool scoped
            = m_options.pinRecords && co_await m_options.pinRecords->keepsScopes(m_accountId);
        if (scoped) {
            const auto half = co_await m_store->read(deviceKeyName(m_accountId));
            if (half)
                throw HistoryFailure(kLocked);
            const bool kept = co_await m_options.pinRecords->keepsProtocolHistory(m_accountId);
            if (kept)
                throw HistoryFailure(kLocked);
        }
        // Nothing stored here (a keychain that fails throws, it never answers "not found"). A
        // history the server still holds is replaced only on the account's sole device; with
        // another device it is to be linked from there.
        const auto share = co_await m_gateway->key();
        if (share) {
            const bool allowed = co_await newHistoryAllowed();
            if (!allowed)
                throw HistoryFailure(kKeyExists);
        }
        auto created = co_await createLocal();
        co_return created;
    }
    // A secret that was never supplied is reported as a PIN that is needed; one that was supplied
    // but is no longer usable fails later in wrapKey as locked.
    if (mode == 2 && !m_options.pinProof)
        throw HistoryFailure(kNeedPin);
    if (mode == 3 && !m_options.localKey)
        throw HistoryFailure(kNeedLocalPin);

    const auto deviceText = co_await m_store->read(deviceKeyName(m_accountId));
    const std::string *stored = &*v1;
    if (mode == 3)
        stored = &*v3;
    else if (mode == 2)
        stored = &*v2;
    const auto record = parse(*stored);
    // Without its device half the record can never be opened again, so this counts as destroyed
    // history and the server is not asked.
    if (!deviceText)
        throw destroyedFailure(kDeviceHalfLost);

    const auto share = co_await m_gateway->key();
    // A record of generation 4 cannot be opened with the share of generation 5. A different or
    // absent share means that the history it belonged to was destroyed.
    if (!share || share->generation != record.generation)
        throw destroyedFailure(kServerDestroyed);

    // A half that is not canonical Base64 of 32 bytes fails as the decoder's FormatError.
    const auto deviceHalf = core::base64::decodeSecret(*deviceText, 32, "history device half");
    auto opened = [&] {
        const auto wrap = wrapKey(deviceHalf, *share, mode);
        return m_crypto->open(
            wrap.view(), record.sealed, sealLabel(mode, m_accountId, share->generation));
    }();
    if (opened.size() != 32)
        throw HistoryFailure(kKeyDamaged);

    // The upgrade to mode 3. The new record is written and verified before the older ones are
    // deleted, so a failure at any step leaves at least one that opens. The deletions also run in
    // mode 3, to clear what an interrupted upgrade left behind.
    if (m_options.localKey) {
        if (mode != 3) {
            const auto wrap = wrapKey(deviceHalf, *share, 3);
            co_await storeWrapped(
                localWrappedKeyName(m_accountId), opened, wrap, share->generation, 3);
        }
        co_await deleteChecked(wrappedKeyName(m_accountId));
        co_await deleteChecked(protectedKeyName(m_accountId));
    }
    co_return std::make_shared<HistoryKey>(
        m_accountId, share->generation, std::move(opened), m_crypto);
}

QCoro::Task<core::SecretBytes> HistoryKeys::newDeviceHalf()
{
    // Replaces any earlier half: a creation has destroyed the server's history first, and an
    // import fills a store with no record of modes 1 to 3.
    const auto name = deviceKeyName(m_accountId);
    auto fresh = m_crypto->random(32);
    const auto text = core::base64::encode(fresh.view());
    co_await m_store->write(name, text);
    // Read back before anything is wrapped with it: a record made with a half that was not stored
    // could never be opened.
    const auto back = co_await m_store->read(name);
    if (back != text)
        throw HistoryFailure(m_options.envelopeIdentity
                ? "Не удалось сохранить половину ключа истории."
                : kStoreFailed);
    co_return fresh;
}

// The order matters. The local key is checked before the server's history is destroyed, and the
// record is written last. If the steps stop after createKey, no record exists, so the next unlock
// finds a share on the server and asks newHistoryAllowed again.
QCoro::Task<std::shared_ptr<HistoryKey>> HistoryKeys::createLocal()
{
    checkLocalKey();
    co_await m_gateway->destroy();
    checkLocalKey();
    const auto share = co_await m_gateway->createKey();
    // The history key itself is drawn on the device and is not sent. The server's share only helps
    // to wrap it.
    auto key = m_crypto->random(32);
    const int mode = m_options.localKey ? 3 : 1;
    const auto deviceHalf = co_await newDeviceHalf();
    checkLocalKey();
    const auto wrap = wrapKey(deviceHalf, share, mode);
    const auto name = recordName(mode);
    co_await storeWrapped(name, key, wrap, share.generation, mode);
    co_return std::make_shared<HistoryKey>(m_accountId, share.generation, std::move(key), m_crypto);
}

QCoro::Task<void> HistoryKeys::importLocal(core::SecretBytes key, std::int64_t generation)
{
    co_await checkLocalProtection();
    if (key.size() != 32 || generation < 1)
        throw HistoryFailure(kNoReplace);
    const auto v3 = co_await m_store->read(localWrappedKeyName(m_accountId));
    const auto v2 = co_await m_store->read(protectedKeyName(m_accountId));
    const auto v1 = co_await m_store->read(wrappedKeyName(m_accountId));
    if (!v1 && !v2 && !v3) {
        // The imported key must belong to the server's current generation, or the share would not
        // match the record about to be written.
        const auto share = co_await m_gateway->key();
        if (!share || share->generation != generation)
            throw destroyedFailure(kServerDestroyed);
        const int mode = m_options.localKey ? 3 : 1;
        const auto deviceHalf = co_await newDeviceHalf();
        checkLocalKey();
        const auto wrap = wrapKey(deviceHalf, *share, mode);
        const auto name = recordName(mode);
        co_await storeWrapped(name, key, wrap, generation, mode);
        co_return;
    }
    // With a record present, an import only confirms that the same key is already here and never
    // overwrites it. This calls unlockLocal, not unlock(), because the account's turn is already
    // held and unlock() would wait for it for ever.
    const auto stored = co_await unlockLocal();
    const auto copy = stored->exportForLink();
    const bool same = stored->generation() == generation && copy == key;
    stored->dispose();
    if (!same)
        throw HistoryFailure(kNoReplace);
}

// Writes a sealed record and proves it twice: the stored text must equal what was written, and a
// further read must parse, open with the same wrapping key and label, and give the same key and
// generation. Callers may delete older records once this returns.
QCoro::Task<void> HistoryKeys::storeWrapped(std::string name, const core::SecretBytes &key,
    const core::SecretBytes &wrap, std::int64_t generation, int mode)
{
    // No ?: with class-type results in coroutines: g++ 12 destroys such temporaries twice.
    std::string label;
    if (mode == 4)
        label = protocolContext(generation);
    else
        label = sealLabel(mode, m_accountId, generation);
    const auto sealed = core::base64::encode(m_crypto->seal(wrap.view(), key.view(), label));
    nlohmann::ordered_json record;
    // A record of mode 4 also names the identity it was made for.
    if (mode == 4) {
        const auto &identity = *m_options.envelopeIdentity;
        record["version"] = 4;
        record["accountId"] = identity.accountId;
        record["deviceId"] = identity.deviceId;
        record["revision"] = identity.revision;
        record["credentialId"] = identity.credentialId;
    }
    record["generation"] = generation;
    record["sealed"] = sealed;
    const auto text = record.dump();
    co_await m_store->write(name, text);
    const auto back = co_await m_store->read(name);
    if (back != text)
        throw HistoryFailure(kStoreFailed);
    if (mode == 4)
        checkProtocol();
    const auto again = co_await m_store->read(name);
    if (!again)
        throw HistoryFailure(kVerifyFailed);
    Parsed parsed;
    if (mode == 4)
        parsed = parseProtocol(*again);
    else
        parsed = parse(*again);
    bool same = false;
    try {
        const auto opened = m_crypto->open(wrap.view(), parsed.sealed, label);
        same = parsed.generation == generation && opened == key;
    } catch (const HistoryFailure &) {
        same = false;
    }
    if (!same)
        throw HistoryFailure(kVerifyFailed);
}

// Also called for entries that may not exist, so only what is left afterwards counts: if the name
// can still be read, the deletion has failed.
QCoro::Task<void> HistoryKeys::deleteChecked(std::string name)
{
    co_await m_store->remove(name);
    const auto left = co_await m_store->read(name);
    if (left)
        throw HistoryFailure(kDeleteFailed);
}

} // namespace history
