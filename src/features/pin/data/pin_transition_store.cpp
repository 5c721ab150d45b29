/*
 * Keeps one sealed copy of the local key per account and device, so that the removal key can bring
 * it back. stage seals the key, notes the identity in the local index, writes a JSON record and
 * then proves it by reading it back through open. open trusts nothing in the record: size, shape
 * and identity fields are checked before the key is unsealed. Both must be given the same
 * identity, because it also forms the sealing context.
 */
#include "features/pin/data/pin_transition_store.h"

#include "core/crypto/sealing.h"
#include "core/encoding/base64.h"
#include "core/session/pin_protocol_failure.h"
#include "core/storage/key_value_store.h"
#include "features/pin/data/pin_local_index.h"
#include "features/pin/domain/pin_bytes.h"

#include <QString>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace pin {

namespace {

core::session::PinProtocolFailure incomplete()
{
    return core::session::PinProtocolFailure(
        "recoveryIncomplete", "Не удалось проверить безопасный переход защиты PIN.");
}

} // namespace

PinTransitionStore::PinTransitionStore(
    std::shared_ptr<core::KeyValueStore> store, std::string accountId, std::string deviceId)
    : m_store(std::move(store))
    , m_accountId(std::move(accountId))
    , m_deviceId(std::move(deviceId))
{ }

std::string PinTransitionStore::name() const
{
    // The name has no revision in it, so a later stage for the same account and device uses the
    // same slot.
    return "zemaro.pin.transition.v1." + m_accountId + "." + m_deviceId;
}

std::string PinTransitionStore::context(const PinEnvelopeIdentity &identity) const
{
    // stage and open must build this text identically, since it goes into both sealing and
    // opening. Changing its format would cut off records already stored.
    return "vesk/pin-transition/v1|" + m_accountId + "|" + m_deviceId + "|"
        + std::to_string(identity.revision) + "|" + identity.credentialId;
}

void PinTransitionStore::check(const PinEnvelopeIdentity &identity,
    const core::SecretBytes &localKey, const core::SecretBytes &removalKey) const
{
    if (identity.accountId != m_accountId || identity.deviceId != m_deviceId
        || localKey.size() != 32 || pinProofWiped(localKey) || removalKey.size() != 32
        || pinProofWiped(removalKey))
        throw incomplete();
}

QCoro::Task<void> PinTransitionStore::stage(
    PinEnvelopeIdentity identity, core::SecretBytes localKey, core::SecretBytes removalKey) const
{
    check(identity, localKey, removalKey);
    auto sealed = core::sealing::seal(removalKey.view(), localKey.view(), context(identity));
    struct Wipe
    {
        // Holds a reference, so it is declared after `sealed` and destroyed before it. The
        // destructor also runs when a later step throws.
        std::vector<std::uint8_t> &bytes;
        ~Wipe() { std::fill(bytes.begin(), bytes.end(), 0); }
    } wipe {sealed};
    PinLocalIndex index(m_accountId, m_store);
    // Awaited before the write, so a failure here leaves no new record behind.
    co_await index.remember(identity);
    nlohmann::ordered_json json;
    json["version"] = 1;
    json["accountId"] = m_accountId;
    json["deviceId"] = m_deviceId;
    json["revision"] = identity.revision;
    json["credentialId"] = identity.credentialId;
    json["sealed"] = core::base64::encode(sealed);
    const auto text = json.dump();
    co_await m_store->write(name(), text);
    const auto back = co_await m_store->read(name());
    // A write that reports success is not taken as proof: the stored text must match, and the key
    // must then open from it.
    if (back != text)
        throw incomplete();
    const auto opened = co_await open(identity, removalKey.copy());
    if (!sameSecret(opened.view(), localKey.view()))
        throw incomplete();
}

QCoro::Task<core::SecretBytes> PinTransitionStore::open(
    PinEnvelopeIdentity identity, core::SecretBytes removalKey) const
{
    if (identity.accountId != m_accountId || identity.deviceId != m_deviceId
        || removalKey.size() != 32 || pinProofWiped(removalKey))
        throw incomplete();
    const auto text = co_await m_store->read(name());
    // The limit counts UTF-16 units; bytes are at least as many, so a text within it in bytes is
    // within it in units, and a longer one is checked as Qt counts.
    if (!text || QString::fromStdString(*text).size() > 2048)
        throw incomplete();
    // With exceptions turned off, malformed text yields a discarded value instead of a parse
    // error, and so ends in the same failure as other damage.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || json.size() != 6)
        throw incomplete();
    // Indexing a const json with an absent key is undefined, so an absent field is read as null
    // and fails its comparison.
    const auto field
        = [&json](const char *key) { return json.contains(key) ? json[key] : nlohmann::json(); };
    // The integer tests are separate because the library treats 1.0 and 1 as equal. Six members in
    // total and six checked here leave no room for an extra one.
    if (!field("version").is_number_integer() || field("version") != 1
        || field("accountId") != m_accountId || field("deviceId") != m_deviceId
        || !field("revision").is_number_integer() || field("revision") != identity.revision
        || field("credentialId") != identity.credentialId || !field("sealed").is_string())
        throw incomplete();
    auto sealed = core::base64::decode(field("sealed").get<std::string>());
    if (!sealed || sealed->size() != 72)
        throw incomplete();
    auto opened = core::sealing::open(removalKey.view(), *sealed, context(identity));
    std::fill(sealed->begin(), sealed->end(), 0);
    if (!opened)
        throw incomplete();
    // Applies to the unsealed key the rule stage applied before sealing: 32 bytes, not all zero.
    check(identity, *opened, removalKey);
    co_return std::move(*opened);
}

} // namespace pin
