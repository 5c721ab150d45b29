/*
 * Keeps the device's 32-byte local key wrapped under the export keys of the PIN exchange, in an
 * active and a staged entry of the key-value store. create seals the key in memory, stage writes
 * the record and proves that it opens, and promote moves it to the active entry. readForUnlock
 * falls back to the staged entry, so a stop between staging and promotion still leaves the device
 * something to open. Reads compare the stored identity with the requested one, and revisions
 * decide whether a mismatch is tolerated or counts as damage.
 */
#include "features/pin/data/pin_envelope_store.h"

#include "core/crypto/sealing.h"
#include "core/encoding/base64.h"
#include "core/storage/key_value_store.h"
#include "features/pin/data/pin_local_index.h"
#include "features/pin/domain/pin_bytes.h"
#include "features/pin/domain/pin_native_failure.h"

#include <nlohmann/json.hpp>

namespace pin {

namespace {

const char *const kDamaged = "Локальная защита PIN повреждена.";

// A wrapped 32-byte key takes 72 bytes: 24 of nonce, 32 of ciphertext and 16 of tag. Any other
// length is treated like undecodable text.
std::optional<std::vector<std::uint8_t>> slotBytes(const nlohmann::json &value)
{
    if (!value.is_string())
        return std::nullopt;
    auto decoded = core::base64::decode(value.get_ref<const std::string &>());
    if (!decoded || decoded->size() != 72)
        return std::nullopt;
    return decoded;
}

} // namespace

// The label is bound into the sealed data and, with "|wrap" added, into the wrap key. A slot
// copied to another account, device, revision, credential or slot number therefore does not open,
// and a change to this format makes stored envelopes unreadable.
std::string PinEnvelopeStore::slotLabel(const PinEnvelopeIdentity &identity, int slot)
{
    return "vesk/local-pin/opaque/1|" + identity.accountId + "|" + identity.deviceId + "|"
        + std::to_string(identity.revision) + "|" + identity.credentialId + "|"
        + std::to_string(slot);
}

// Finds out which code was entered by trying the export key on both slots; the slot number in the
// result tells them apart. No match gives nullopt, the ordinary outcome for a wrong code.
std::optional<PinEnvelopeOpened> PinEnvelopeRecord::open(const core::SecretBytes &exportKey) const
{
    if (exportKey.size() != 64)
        throw PinNativeFailure("Повреждён результат обмена PIN.");
    std::optional<PinEnvelopeOpened> opened;
    for (int slot = 0; slot < 2; ++slot) {
        const auto *sealed = slot == 0 ? &normal : (panic ? &*panic : nullptr);
        if (!sealed)
            continue;
        const auto label = PinEnvelopeStore::slotLabel(identity, slot);
        const auto wrapKey = core::sealing::derive(exportKey.view(), label + "|wrap");
        auto plain = core::sealing::open(wrapKey.view(), *sealed, label);
        if (!plain)
            continue;
        // The loop goes on after a hit so that a key opening both slots is noticed and refused
        // instead of the first slot winning.
        if (plain->size() != 32 || opened)
            throw PinNativeFailure("Противоречивые обёртки защиты PIN."); // all copies wipe
        opened = PinEnvelopeOpened {std::move(*plain), slot};
    }
    return opened;
}

// The ordered JSON type keeps the fields in this order, so equal records give equal text; stage
// and promote rely on that when they compare what they read back.
std::string PinEnvelopeRecord::serialize() const
{
    nlohmann::ordered_json json;
    json["version"] = 1;
    json["accountId"] = identity.accountId;
    json["deviceId"] = identity.deviceId;
    json["revision"] = identity.revision;
    json["credentialId"] = identity.credentialId;
    json["normal"] = core::base64::encode(normal);
    json["panic"] = panic ? nlohmann::ordered_json(core::base64::encode(*panic)) : nullptr;
    return json.dump();
}

PinEnvelopeStore::PinEnvelopeStore(
    std::shared_ptr<core::KeyValueStore> store, std::string accountId, std::string deviceId)
    : m_store(std::move(store))
    , m_accountId(std::move(accountId))
    , m_deviceId(std::move(deviceId))
{ }

std::string PinEnvelopeStore::activeKey(const std::string &accountId, const std::string &deviceId)
{
    return "zemaro.pin.opaque.v1." + accountId + "." + deviceId;
}

std::string PinEnvelopeStore::stagedKey(const std::string &accountId, const std::string &deviceId)
{
    return activeKey(accountId, deviceId) + ".staged";
}

// Covers only account and device; revision and credential are compared in read, where a difference
// may be acceptable.
void PinEnvelopeStore::checkIdentity(const PinEnvelopeIdentity &identity) const
{
    if (identity.accountId != m_accountId || identity.deviceId != m_deviceId)
        throw PinNativeFailure("Защита принадлежит другому устройству.");
}

// Has three outcomes: the record, nullopt for an absent entry or a tolerated revision, and a
// failure for anything damaged or foreign.
QCoro::Task<std::optional<PinEnvelopeRecord>> PinEnvelopeStore::read(
    std::string name, PinEnvelopeIdentity identity, bool allowOlder, bool allowNewer) const
{
    checkIdentity(identity);
    const auto text = co_await m_store->read(name);
    if (!text)
        co_return std::nullopt;
    if (text->size() > 2048)
        throw PinNativeFailure(kDamaged);
    // Parsing without exceptions gives a discarded value on bad text, and the null defaults below
    // make a missing field fail the same type test as a wrong one.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("version")
        || !json["version"].is_number_integer() || json["version"] != 1
        || !json.value("accountId", nlohmann::json()).is_string()
        || !json.value("deviceId", nlohmann::json()).is_string()
        || !json.value("credentialId", nlohmann::json()).is_string()
        || !json.value("revision", nlohmann::json()).is_number_integer())
        throw PinNativeFailure(kDamaged);
    PinEnvelopeIdentity stored;
    try {
        stored = makeIdentity(json["accountId"], json["deviceId"],
            json["revision"].get<std::int64_t>(), json["credentialId"]);
    } catch (const PinNativeFailure &) {
        throw PinNativeFailure(kDamaged);
    }
    // With revision 5 requested, a stored 4 gives nullopt under allowOlder and a stored 6 under
    // allowNewer. Revision 5 with another credential is damage whatever the flags say.
    if (stored != identity) {
        const bool sameDevice = stored.accountId == m_accountId && stored.deviceId == m_deviceId;
        if (sameDevice
            && ((allowOlder && stored.revision < identity.revision)
                || (allowNewer && stored.revision > identity.revision)))
            co_return std::nullopt;
        throw PinNativeFailure(kDamaged);
    }
    PinEnvelopeRecord record {stored, {}, std::nullopt};
    const auto normal = slotBytes(json.value("normal", nlohmann::json()));
    if (!normal)
        throw PinNativeFailure(kDamaged);
    record.normal = *normal;
    // An absent or null panic field means that there is no panic code, but one that is present and
    // malformed fails the whole record rather than being dropped.
    if (json.contains("panic") && !json["panic"].is_null()) {
        record.panic = slotBytes(json["panic"]);
        if (!record.panic)
            throw PinNativeFailure(kDamaged);
    }
    co_return record;
}

QCoro::Task<std::optional<PinEnvelopeRecord>> PinEnvelopeStore::readActive(
    PinEnvelopeIdentity identity) const
{
    auto record = co_await read(activeKey(m_accountId, m_deviceId), identity, false, false);
    co_return record;
}

QCoro::Task<std::optional<PinEnvelopeRecord>> PinEnvelopeStore::readStaged(
    PinEnvelopeIdentity identity) const
{
    auto record = co_await read(stagedKey(m_accountId, m_deviceId), identity, false, false);
    co_return record;
}

// An older active entry is passed over because the server may already have activated the revision
// that is still staged here. The staged entry must match exactly, and the flag in the result tells
// the caller that it was used.
QCoro::Task<std::optional<PinEnvelopeSelection>> PinEnvelopeStore::readForUnlock(
    PinEnvelopeIdentity identity) const
{
    auto active = co_await read(activeKey(m_accountId, m_deviceId), identity, true, false);
    if (active)
        co_return PinEnvelopeSelection {std::move(*active), false};
    auto staged = co_await read(stagedKey(m_accountId, m_deviceId), identity, false, false);
    if (staged)
        co_return PinEnvelopeSelection {std::move(*staged), true};
    co_return std::nullopt;
}

QCoro::Task<void> PinEnvelopeStore::deleteStaged() const
{
    const auto name = stagedKey(m_accountId, m_deviceId);
    co_await m_store->remove(name);
    const auto left = co_await m_store->read(name);
    if (left)
        throw PinNativeFailure("Не удалось завершить настройку PIN.");
}

// Can be repeated after an interruption: it finishes whatever part of the move is still open.
QCoro::Task<void> PinEnvelopeStore::promote(PinEnvelopeIdentity identity) const
{
    const auto active = co_await read(activeKey(m_accountId, m_deviceId), identity, true, false);
    if (active) {
        // Despite the variable's name, a record comes back only if the staged entry holds this
        // same revision, left by a promotion that stopped before the deletion. A newer staged
        // entry gives nullopt and stays for its own promotion.
        const auto newer = co_await read(stagedKey(m_accountId, m_deviceId), identity, false, true);
        if (newer)
            co_await deleteStaged();
        co_return;
    }
    const auto staged = co_await read(stagedKey(m_accountId, m_deviceId), identity, false, false);
    if (staged) {
        const auto text = staged->serialize();
        const auto name = activeKey(m_accountId, m_deviceId);
        // The active entry is written and read back before the staged one is deleted, so a stop at
        // any point leaves at least one copy of the envelope.
        co_await m_store->write(name, text);
        const auto back = co_await m_store->read(name);
        if (back != text)
            throw PinNativeFailure("Не удалось сохранить защиту PIN.");
        co_await deleteStaged();
        co_return;
    }
    // Reached when nothing is staged. An older active entry now fails as damaged, because this
    // read tolerates no other revision, and an absent one leads to the message below.
    const auto exact = co_await read(activeKey(m_accountId, m_deviceId), identity, false, false);
    if (!exact)
        throw PinNativeFailure("Новая защита PIN не найдена.");
}

// Wraps the same local key once per code, slot 0 for normal and slot 1 for panic, and stores
// nothing; a null panicExport leaves the panic slot out.
PinEnvelopeRecord PinEnvelopeStore::create(const PinEnvelopeIdentity &identity,
    const core::SecretBytes &localKey, const core::SecretBytes &normalExport,
    const core::SecretBytes *panicExport) const
{
    checkIdentity(identity);
    if (localKey.size() != 32 || normalExport.size() != 64
        || (panicExport && panicExport->size() != 64))
        throw PinNativeFailure("Повреждён ключ защиты устройства.");
    const auto sealSlot = [&](int slot, const core::SecretBytes &exportKey) {
        const auto label = slotLabel(identity, slot);
        const auto wrapKey = core::sealing::derive(exportKey.view(), label + "|wrap");
        return core::sealing::seal(wrapKey.view(), localKey.view(), label);
    };
    PinEnvelopeRecord record {identity, sealSlot(0, normalExport), std::nullopt};
    if (panicExport)
        record.panic = sealSlot(1, *panicExport);
    return record;
}

QCoro::Task<void> PinEnvelopeStore::stage(PinEnvelopeRecord record, core::SecretBytes localKey,
    core::SecretBytes normalExport, std::optional<core::SecretBytes> panicExport) const
{
    checkIdentity(record.identity);
    if (record.panic.has_value() != panicExport.has_value() || localKey.size() != 32
        || normalExport.size() != 64 || (panicExport && panicExport->size() != 64))
        throw PinNativeFailure("Нужно проверить все новые обёртки PIN.");
    const auto text = record.serialize();
    PinLocalIndex index(m_accountId, m_store);
    // Comes before the write, so if the index cannot be updated the staged entry is left
    // untouched.
    co_await index.remember(record.identity);
    const auto name = stagedKey(m_accountId, m_deviceId);
    co_await m_store->write(name, text);
    // Reading through read rather than the raw store puts the new entry through the same checks
    // that a later unlock will apply.
    const auto back = co_await read(name, record.identity, false, false);
    if (!back || back->serialize() != text)
        throw PinNativeFailure("Не удалось прочитать новую защиту PIN.");
    // Each export key must open its own slot and give back the same local key. Swapped keys are
    // caught too: the normal key would then open slot 1 where slot 0 is expected.
    for (int slot = 0; slot < (panicExport ? 2 : 1); ++slot) {
        const auto opened = back->open(slot == 0 ? normalExport : *panicExport);
        if (!opened || opened->slot != slot
            || !sameSecret(opened->localKey.view(), localKey.view()))
            throw PinNativeFailure("Не удалось проверить новую защиту PIN.");
    }
}

} // namespace pin
