/*
 * Remembers the newest settings revision this device has accepted and refuses anything older or
 * different. open() builds the store, registers its close with the barrier and reads the record
 * once, so a store is handed out only after a successful read. read() and observe() run their work
 * through serial() and the record slot, which supplies the key; readRecord() is the one way in for
 * stored data. It compares each record with the last one seen in memory, so a change under a live
 * store is noticed too.
 */
#include "features/emergency/data/emergency_settings_observation_store.h"

#include "core/encoding/base64.h"
#include "core/session/pin_operation_barrier.h"
#include "core/storage/key_value_store.h"
#include "features/emergency/crypto/emergency_settings_crypto.h"
#include "features/emergency/data/emergency_record_slot.h"
#include "features/emergency/domain/canonical_json.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/pin/application/pin_session.h"
#include "features/pin/data/pin_local_index.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <sodium.h>

namespace emergency {
namespace {

constexpr const char *kPrefix = "zemaro.emergency.settings-observation.v1.";
constexpr const char *kLabel = "vesk/emergency-settings-observation/1";
constexpr std::size_t kMaxText = 1024;
constexpr std::size_t kMinSealed = 40;

// The message is the same for each refusal; only the detail tells the causes apart.
[[noreturn]] void refuse(const char *detail = "observation")
{
    throw EmergencyFormatError("Не подтверждена ревизия настроек тревоги.", detail);
}

// True for an empty text, so the caller has to check the length as well.
bool lowerHex(const std::string &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Expects exactly four elements: label, root, revision, digest. Anything else, including JSON that
// does not parse, gives none, which readRecord() turns into a refusal.
std::optional<EmergencySettingsObservation> parseRecord(std::span<const std::uint8_t> plaintext)
{
    try {
        const auto value = nlohmann::json::parse(plaintext.begin(), plaintext.end());
        if (!value.is_array() || value.size() != 4 || value[0] != kLabel || !value[1].is_string()
            || !value[2].is_number_integer() || !value[3].is_string())
            return std::nullopt;
        // Without this test a number above the signed 64-bit maximum would wrap to a negative
        // revision.
        if (value[2].is_number_unsigned()
            && value[2].get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
            return std::nullopt;
        EmergencySettingsObservation observation {
            value[1].get<std::string>(), value[2].get<std::int64_t>(), value[3].get<std::string>()};
        if (!observation.valid())
            return std::nullopt;
        return observation;
    } catch (const nlohmann::json::exception &) {
        return std::nullopt;
    }
}

} // namespace

bool EmergencySettingsObservation::valid() const
{
    // 32 bytes take 44 characters in padded Base64, so other lengths are turned away before
    // decoding.
    const auto key = root.size() == 44 ? core::base64::decode(root) : std::nullopt;
    return key && key->size() == 32 && revision >= 1 && digest.size() == 64 && lowerHex(digest);
}

// After revision 5, revision 7 follows and 4 does not; another 5 follows only with the same
// digest. A different root never follows, whatever its revision.
bool EmergencySettingsObservation::follows(const EmergencySettingsObservation &earlier) const
{
    return root == earlier.root && revision >= earlier.revision
        && (revision != earlier.revision || digest == earlier.digest);
}

std::string EmergencySettingsObservationStore::storageKey(
    const std::string &accountId, const std::string &deviceId)
{
    return EmergencyRecordSlot::entryName(kPrefix, accountId, deviceId);
}

// The callbacks hold the session by shared pointer, so it lives as long as the slot that asks it
// for the key and its validity. An absent `current` counts as still current.
EmergencySettingsObservationStore::EmergencySettingsObservationStore(Token,
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    std::shared_ptr<pin::PinSession> session, Current current)
    : m_session(session)
{
    if (!session->identity())
        refuse("session identity");
    const auto localKey = [session]() -> std::span<const std::uint8_t> {
        return session->localKey() ? session->localKey()->view() : std::span<const std::uint8_t>();
    };
    const auto validity = [session, current] {
        return session->valid() && session->identity()
            && session->identity()->accountId == session->accountId() && (!current || current());
    };
    m_slot = std::make_unique<EmergencyRecordSlot>(std::move(keychain), barrier,
        *session->identity(), kPrefix, kLabel, localKey, validity, [] { refuse("stale"); });
}

EmergencySettingsObservationStore::~EmergencySettingsObservationStore()
{
    close();
}

bool EmergencySettingsObservationStore::closed() const
{
    return m_slot->closed();
}

void EmergencySettingsObservationStore::close()
{
    // Closing also forgets the last record; the slot stays in place, so closed() and later checks
    // still work and refuse.
    m_last.reset();
    m_slot->close();
}

QCoro::Task<void> EmergencySettingsObservationStore::serial(Body body)
{
    // Keeps the store alive until the operation ends, since the body refers to it by plain pointer
    // and the caller may drop its own reference meanwhile.
    const auto self = shared_from_this();
    co_await m_slot->serial(body);
    m_slot->check();
}

QCoro::Task<std::shared_ptr<EmergencySettingsObservationStore>>
EmergencySettingsObservationStore::open(std::shared_ptr<core::KeyValueStore> keychain,
    core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
    Current current)
{
    if (!session)
        refuse("no session");
    const auto accountId = session->accountId();
    // Noted before the await and compared after it. The slot takes the generation current at its
    // construction, so a clean-up during the wait would otherwise go unnoticed.
    const auto generation = barrier.generation(accountId);
    co_await EmergencySettingsCrypto::create();
    if (barrier.generation(accountId) != generation)
        refuse("generation");
    auto store = std::make_shared<EmergencySettingsObservationStore>(
        Token {}, std::move(keychain), barrier, std::move(session), std::move(current));
    // The barrier and the slot both keep this callback, so a strong pointer would make the store
    // own itself and never be destroyed.
    std::weak_ptr<EmergencySettingsObservationStore> weak = store;
    store->m_slot->own([weak] {
        if (const auto s = weak.lock())
            s->close();
    });
    try {
        co_await store->read();
    } catch (...) {
        // Withdraws the barrier registration before the error goes on to the caller.
        store->close();
        throw;
    }
    co_return store;
}

QCoro::Task<std::optional<EmergencySettingsObservation>>
EmergencySettingsObservationStore::readRecord(const core::SecretBytes &key)
{
    const auto text = co_await m_slot->read();
    if (!text) {
        // A record this store has read cannot vanish without someone deleting it.
        if (m_last)
            refuse("vanished");
        co_return std::nullopt;
    }
    // The text length is limited before decoding; the slot then applies its own limits to the
    // decoded bytes.
    if (text->size() > kMaxText)
        refuse("record size");
    const auto plaintext = m_slot->open(key, *text, kMinSealed, kMaxText);
    if (!plaintext)
        refuse("record seal");
    auto observation = parseRecord(plaintext->view());
    // Compared with the last record seen: if revision 7 was read before, a stored 6 is refused
    // even though it opens correctly.
    if (!observation || (m_last && !observation->follows(*m_last)))
        refuse("record content");
    m_last = observation;
    co_return observation;
}

// A body returns nothing, so the result travels through a shared holder that read() picks up after
// the operation.
QCoro::Task<void> EmergencySettingsObservationStore::runRead(
    const core::SecretBytes &key, std::shared_ptr<std::optional<Observation>> out)
{
    *out = co_await readRecord(key);
}

QCoro::Task<std::optional<EmergencySettingsObservation>> EmergencySettingsObservationStore::read()
{
    const auto out = std::make_shared<std::optional<Observation>>();
    const Body body = [this, out](const core::SecretBytes &key) { return runRead(key, out); };
    co_await serial(body);
    co_return *out;
}

// Writes in steps: compare with the stored record, take a snapshot, prepare the new text, confirm
// the entry is unchanged, write, then read back.
QCoro::Task<void> EmergencySettingsObservationStore::runObserve(
    const core::SecretBytes &key, Observation observation)
{
    const auto stored = co_await readRecord(key);
    if (stored && !observation.follows(*stored))
        refuse("goes back");
    // follows() has already shown that the digest matches, so an equal revision means the same
    // observation is stored.
    if (stored && stored->revision == observation.revision)
        co_return;
    const auto snapshot = co_await m_slot->read();
    // Checks the record again after the snapshot, so that the raw text compared before the write
    // belongs to a state the new observation may replace.
    const auto again = co_await readRecord(key);
    if (again && !observation.follows(*again))
        refuse("goes back");
    if (again && again->revision == observation.revision)
        co_return;
    std::string text;
    {
        auto record = canonicalJson(nlohmann::ordered_json::array(
            {kLabel, observation.root, observation.revision, observation.digest}));
        text = m_slot->seal(
            key, {reinterpret_cast<const std::uint8_t *>(record.data()), record.size()});
        // Wipes the plain record once it is sealed; only the sealed text is needed from here on.
        sodium_memzero(record.data(), record.size());
    }
    // So that the device's clean-up removes this record with the rest of its PIN data.
    pin::PinLocalIndex index(m_slot->identity().accountId, m_slot->keychain());
    co_await index.remember(m_slot->identity());
    m_slot->check();
    // The queue orders operations only within this process and index.remember() awaits in between,
    // so the raw entry is compared once more before it is overwritten.
    if (co_await m_slot->read() != snapshot)
        refuse("lost race");
    co_await m_slot->write(text);
    if (co_await m_slot->read() != text)
        refuse("read back");
    // Opens what was just written to prove that it decodes to the same observation; this also
    // moves m_last forward.
    const auto written = co_await readRecord(key);
    if (!written || *written != observation)
        refuse("read back");
}

QCoro::Task<void> EmergencySettingsObservationStore::observe(Observation observation)
{
    if (!observation.valid())
        refuse("invalid observation");
    const Body body = [this, observation](
                          const core::SecretBytes &key) { return runObserve(key, observation); };
    co_await serial(body);
}

QCoro::Task<std::optional<EmergencySettingsObservation>>
EmergencySettingsObservationStore::candidateObservation(
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    core::session::PinEnvelopeIdentity identity, core::SecretBytes localKey, Current current)
{
    // Copied first, because the identity is moved from in the same call that uses the account id,
    // and argument order is not fixed.
    const auto accountId = identity.accountId;
    const auto session = std::make_shared<pin::PinSession>(
        accountId, std::nullopt, std::move(localKey), nullptr, std::move(identity), false);
    std::shared_ptr<EmergencySettingsObservationStore> store;
    std::optional<Observation> result;
    std::exception_ptr failure;
    try {
        store = co_await open(std::move(keychain), barrier, session, std::move(current));
        // open() has read the record once already; this second read returns it, checked against
        // the first.
        result = co_await store->read();
    } catch (...) {
        // Kept until the store is closed and the temporary session disposed of, so both happen on
        // failure as well as on success.
        failure = std::current_exception();
    }
    if (store)
        store->close();
    session->dispose();
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

} // namespace emergency
