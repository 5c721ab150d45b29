// The history key store's mode under the PIN protocol: one record per revision of the PIN
// protection, bound to its identity and the PIN lock's local key.
#include "core/encoding/base64.h"
#include "core/encoding/bounded_json.h"
#include "features/history/application/pin_access.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/history/data/history_gateway.h"
#include "features/history/data/history_keys.h"
#include "features/history/data/history_keys_internal.h"
#include "features/history/data/history_keys_parsed.h"

#include <nlohmann/json.hpp>

namespace history {

using namespace keys_detail;

namespace {

const char kUnconfirmed[] = "Защита устройства не подтверждена.";
const char kRecordDamaged[] = "Обёртка защищённой истории повреждена.";
const char kNoRecord[] = "Ключ защищённой истории не найден. Подключите устройство через QR.";
const char kNotSole[] = "Для новой истории оставьте одно устройство аккаунта. Если история "
                        "сохранилась на другом устройстве, подключитесь к нему через QR.";
// Checked before parsing, so a longer text is reported as a damaged record without reaching the
// JSON parser.
constexpr std::size_t kMaxRecordLength = 2048;

} // namespace

std::string HistoryKeys::protocolWrappedKeyName(const PinEnvelopeIdentity &identity)
{
    // The revision is part of the name, so revision 3 and revision 4 of one device use separate
    // entries and writing one leaves the other in place. The credential id is not in the name;
    // parseProtocol compares it inside the record.
    return "zemaro.history.wrapped.v4." + identity.accountId + "." + identity.deviceId + "."
        + std::to_string(identity.revision);
}

std::string HistoryKeys::protocolResetName(const PinEnvelopeIdentity &identity)
{
    return protocolWrappedKeyName(identity) + ".reset";
}

QCoro::Task<void> HistoryKeys::requestProtocolReset(
    core::KeyValueStore &keychain, PinEnvelopeIdentity identity)
{
    const auto name = protocolResetName(identity);
    // The value is the credential id because unlockProtocol honours a request only when it equals
    // the current identity's credential; a request filed under another credential starts nothing.
    co_await keychain.write(name, identity.credentialId);
    const auto back = co_await keychain.read(name);
    if (back != identity.credentialId)
        throw HistoryFailure("Не удалось сохранить запрос новой истории.");
}

// Runs again after suspension points, because the options share their buffers with the builder and
// the local key can be wiped while a coroutine waits. A PIN proof must be absent here: its
// presence is refused just like a missing identity or one of another account.
void HistoryKeys::checkProtocol() const
{
    checkLocalKey();
    const auto &identity = m_options.envelopeIdentity;
    if (!identity || identity->accountId != m_accountId || !m_options.localKey
        || m_options.pinProof)
        throw HistoryFailure(kUnconfirmed);
}

std::string HistoryKeys::protocolContext(std::int64_t generation) const
{
    const auto &identity = *m_options.envelopeIdentity;
    // Goes into both key derivations and into opening the sealed key, so changing the text or the
    // order of its parts makes existing records unreadable.
    return "vesk/history-key/v4|" + m_accountId + "|" + identity.deviceId + "|"
        + std::to_string(identity.revision) + "|" + identity.credentialId + "|"
        + std::to_string(generation);
}

QCoro::Task<core::SecretBytes> HistoryKeys::protocolDevice()
{
    const auto text = co_await m_store->read(deviceKeyName(m_accountId));
    auto half = deviceHalfOf(text);
    // No flag: an entry the keychain did not give this time may come back at the next try.
    if (!half)
        throw HistoryFailure(kDeviceHalfLost);
    co_return std::move(*half);
}

core::SecretBytes HistoryKeys::protocolWrap(
    const core::SecretBytes &deviceHalf, const HistoryShare &share) const
{
    checkProtocol();
    const auto context = protocolContext(share.generation);
    // The lambda ends the life of the joined half and share as soon as the base key is derived.
    // The suffixes "|base" and "|wrap" keep the two derivations apart, and the local key enters
    // only in the second.
    const auto base = [&] {
        const auto key = joined(deviceHalf, share.share);
        return m_crypto->derive(key.view(), context + "|base");
    }();
    return m_crypto->deriveWithPin(base.view(), m_options.localKey->view(), context + "|wrap");
}

HistoryKeys::Parsed HistoryKeys::parseProtocol(const std::string &text) const
{
    const auto &identity = *m_options.envelopeIdentity;
    if (text.size() <= kMaxRecordLength) {
        try {
            const auto json = core::parseBoundedJson(text);
            const auto integer = [&](const char *name) {
                return json.contains(name) && json[name].is_number_integer();
            };
            const auto textOf = [&](const char *name) -> std::optional<std::string> {
                if (json.contains(name) && json[name].is_string())
                    return json[name].get<std::string>();
                return std::nullopt;
            };
            // With seven required names and a size of exactly seven, an extra field is refused as
            // well as a missing one. The identity fields must match the current identity, so a
            // record copied under another name fails here. A generation above the signed range
            // converts to a negative number and fails the lower bound of 1.
            if (json.is_object() && json.size() == 7 && integer("version")
                && json["version"].get<std::int64_t>() == 4
                && textOf("accountId") == identity.accountId
                && textOf("deviceId") == identity.deviceId && integer("revision")
                && json["revision"].get<std::int64_t>() == identity.revision
                && textOf("credentialId") == identity.credentialId && integer("generation")
                && json["generation"].get<std::int64_t>() >= 1 && textOf("sealed")) {
                auto sealed = core::base64::decode(*textOf("sealed"));
                if (sealed && sealed->size() == 72)
                    return {json["generation"].get<std::int64_t>(), std::move(*sealed)};
            }
        } catch (const nlohmann::json::exception &) { }
    }
    throw HistoryFailure(kRecordDamaged);
}

// Opens the record of the current revision, or starts a new history when there is no record but a
// matching reset request. A record that exists but is damaged throws from parseProtocol and never
// leads to the reset path.
QCoro::Task<std::shared_ptr<HistoryKey>> HistoryKeys::unlockProtocol()
{
    checkProtocol();
    const auto &identity = *m_options.envelopeIdentity;
    const auto text = co_await m_store->read(protocolWrappedKeyName(identity));
    if (!text) {
        const auto request = co_await m_store->read(protocolResetName(identity));
        // An absent request also compares unequal, so without a record and a request the caller
        // gets the destroyed flag.
        if (request != identity.credentialId)
            throw destroyedFailure(kNoRecord);
        auto created = co_await createAfterProtocolReset();
        co_return created;
    }
    const auto record = parseProtocol(*text);
    const auto deviceHalf = co_await protocolDevice();
    const auto share = co_await m_gateway->key();
    // Three awaits may have passed since the first check, and the derivation below reads the local
    // key.
    checkProtocol();
    // A record of generation 3 cannot be opened with the share of generation 4, so a mismatch is
    // reported as destroyed, like a missing share.
    if (!share || share->generation != record.generation)
        throw destroyedFailure(kServerDestroyed);
    auto opened = [&] {
        const auto wrap = protocolWrap(deviceHalf, *share);
        return m_crypto->open(wrap.view(), record.sealed, protocolContext(share->generation));
    }();
    if (opened.size() != 32)
        throw HistoryFailure(kKeyDamaged);
    checkProtocol();
    // A request can outlast its reset if creation stopped between storing the record and deleting
    // the request. It is dropped only after the key has opened, so that it cannot start another
    // history later.
    co_await deleteChecked(protocolResetName(identity));
    checkProtocol();
    co_return std::make_shared<HistoryKey>(
        m_accountId, share->generation, std::move(opened), m_crypto);
}

// The request is deleted last: if a step before the record is stored fails, the next unlock finds
// no record, still sees the request and starts again. Permission comes before destroy, which must
// not run while the history may not be replaced.
QCoro::Task<std::shared_ptr<HistoryKey>> HistoryKeys::createAfterProtocolReset()
{
    checkProtocol();
    const bool allowed = co_await newHistoryAllowed();
    if (!allowed)
        throw destroyedFailure(kNotSole);
    checkProtocol();
    co_await m_gateway->destroy();
    checkProtocol();
    const auto share = co_await m_gateway->createKey();
    checkProtocol();
    auto key = m_crypto->random(32);
    // The import takes its own copy, since the original moves into the returned key. It also asks
    // the gateway for the share again and refuses if the generation is no longer the one just
    // created.
    co_await importProtocol(key.copy(), share.generation);
    checkProtocol();
    co_await deleteChecked(protocolResetName(*m_options.envelopeIdentity));
    checkProtocol();
    co_return std::make_shared<HistoryKey>(m_accountId, share.generation, std::move(key), m_crypto);
}

// Never overwrites a record: with one present, the import succeeds only if it holds the same key
// and generation.
QCoro::Task<void> HistoryKeys::importProtocol(core::SecretBytes key, std::int64_t generation)
{
    checkProtocol();
    if (key.size() != 32 || generation < 1)
        throw HistoryFailure(kNoReplace);
    const auto identity = *m_options.envelopeIdentity;
    // Comes before the writes below, so a failure here leaves neither a new device half nor a new
    // record.
    if (m_options.pinRecords)
        co_await m_options.pinRecords->rememberScope(identity);
    const auto text = co_await m_store->read(protocolWrappedKeyName(identity));
    if (!text) {
        const auto share = co_await m_gateway->key();
        checkProtocol();
        if (!share || share->generation != generation)
            throw destroyedFailure(kServerDestroyed);
        const auto present = co_await m_store->read(deviceKeyName(m_accountId));
        // An existing device half is reused, never replaced: older records still need it.
        core::SecretBytes deviceHalf;
        // Tests the raw entry, not its validity: a present but malformed half makes protocolDevice
        // throw instead of being replaced by a new one.
        if (present) {
            auto kept = co_await protocolDevice();
            deviceHalf = std::move(kept);
        } else {
            auto made = co_await newDeviceHalf();
            deviceHalf = std::move(made);
        }
        checkProtocol();
        const auto wrap = protocolWrap(deviceHalf, *share);
        co_await storeWrapped(protocolWrappedKeyName(identity), key, wrap, generation, 4);
        co_return;
    }
    const auto stored = co_await unlockProtocol();
    const auto copy = stored->exportForLink();
    const bool same = stored->generation() == generation && copy == key;
    // The comparison is finished by now, so the opened key is disposed whether or not the keys
    // match.
    stored->dispose();
    if (!same)
        throw HistoryFailure(kNoReplace);
}

} // namespace history
