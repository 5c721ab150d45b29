/*
 * Holds an account's shared secrets, accepts them from three sources and turns them into a list
 * for another device. Own material, raw bytes and a received list each end in checked(), so the
 * factories return only keys that passed check(); the public constructor itself checks nothing.
 * dispose() zeroes the secrets for good, after which check() and therefore encodeQr() throw.
 */
#include "features/emergency/domain/emergency_shared_keys.h"

#include "core/encoding/base64.h"
#include "features/emergency/domain/emergency_bytes.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/emergency/domain/emergency_own_material.h"

#include <sodium.h>

namespace emergency {
namespace {

// Builds, checks, and disposes what it built when the check fails.
std::shared_ptr<EmergencySharedKeys> checked(std::shared_ptr<EmergencySharedKeys> keys)
{
    try {
        keys->check();
    } catch (...) {
        // The bare rethrow below keeps the original exception, which may come from
        // validateEmergencyId() as well as from the key tests.
        keys->dispose();
        throw;
    }
    return keys;
}

core::SecretBytes decodeSecretField(const nlohmann::json &value, std::size_t size)
{
    // Padded Base64 of 32 bytes is 4 * 11 = 44 characters. That length also fits 33 bytes, so the
    // decoded size is tested again below.
    const std::size_t textSize = 4 * ((size + 2) / 3);
    if (!value.is_string() || value.get_ref<const std::string &>().size() != textSize)
        throw EmergencyFormatError(kInvalidSharedKeys, "qr field");
    const auto &text = value.get_ref<const std::string &>();
    auto bytes = core::base64::decode(text);
    if (!bytes || bytes->size() != size) {
        if (bytes)
            sodium_memzero(bytes->data(), bytes->size());
        throw EmergencyFormatError(kInvalidSharedKeys, "qr field");
    }
    core::SecretBytes secret(*bytes);
    sodium_memzero(bytes->data(), bytes->size());
    return secret;
}

} // namespace

EmergencySharedKeys::EmergencySharedKeys(std::string accountId, core::SecretBytes settingsKey,
    core::SecretBytes rootSeed, core::SecretBytes recipientKeyPair, std::int64_t activeVersion)
    : m_accountId(std::move(accountId))
    , m_settingsKey(std::move(settingsKey))
    , m_rootSeed(std::move(rootSeed))
    , m_recipientKeyPair(std::move(recipientKeyPair))
    , m_activeVersion(activeVersion)
{ }

void EmergencySharedKeys::check() const
{
    validateEmergencyId(m_accountId);
    const auto pair = m_recipientKeyPair.view();
    // The order of the tests matters: the pair's size is settled before its bytes are indexed. The
    // 33 at index 1 spans bytes 2 to 34 and puts the next marker at 35; the 32 at index 36 is
    // followed by the last part from 37, which must not be all zeros.
    const bool valid = !m_disposed && acceptableSecret(m_settingsKey.view())
        && acceptableSecret(m_rootSeed.view())
        && !constantTimeEqual(m_settingsKey.view(), m_rootSeed.view())
        && pair.size() == EmergencyOwnMaterial::kRecipientKeyPairSize && pair[0] == 0x0A
        && pair[1] == 33 && pair[2] == 0x05 && pair[35] == 0x12 && pair[36] == 32
        && !allZero(pair.subspan(37)) && m_activeVersion > 0;
    if (!valid)
        throw EmergencyFormatError(kInvalidSharedKeys, "shared keys");
}

void EmergencySharedKeys::dispose()
{
    m_disposed = true;
    // The buffers keep their length and the getters go on returning them, now zeroed, so other
    // holders of the shared pointer have to look at disposed(). A second call is harmless.
    for (auto *secret : {&m_settingsKey, &m_rootSeed, &m_recipientKeyPair})
        if (!secret->empty())
            sodium_memzero(secret->data(), secret->size());
}

std::shared_ptr<EmergencySharedKeys> EmergencySharedKeys::fromOwn(
    const EmergencyOwnMaterial &material)
{
    if (material.disposed())
        throw EmergencyFormatError(kInvalidSharedKeys, "material disposed");
    // Works on copies, so disposing the shared keys, even after a failed check, leaves the
    // material's own secrets alone.
    return checked(std::make_shared<EmergencySharedKeys>(material.accountId(),
        material.settingsKey().copy(), material.rootSeed().copy(),
        material.recipientKeyPair().copy(), material.recipientKeyVersion()));
}

std::shared_ptr<EmergencySharedKeys> EmergencySharedKeys::fromBytes(const std::string &accountId,
    std::span<const std::uint8_t> settingsKey, std::span<const std::uint8_t> recipientKeyPair,
    std::int64_t activeVersion, std::span<const std::uint8_t> rootSeed)
{
    // The constructor takes the root seed before the key pair, while this function receives it
    // last; the buffers share one type, so a swap would still compile.
    return checked(std::make_shared<EmergencySharedKeys>(accountId, core::SecretBytes(settingsKey),
        core::SecretBytes(rootSeed), core::SecretBytes(recipientKeyPair), activeVersion));
}

nlohmann::json EmergencySharedKeys::encodeQr() const
{
    // Without this check, disposed keys would be encoded as zeros.
    check();
    return nlohmann::json::array({1, m_accountId, core::base64::encode(m_settingsKey.view()),
        core::base64::encode(m_rootSeed.view()), core::base64::encode(m_recipientKeyPair.view()),
        m_activeVersion});
}

std::shared_ptr<EmergencySharedKeys> EmergencySharedKeys::decodeQr(
    const nlohmann::json &value, const std::string &expectedAccountId)
{
    validateEmergencyId(expectedAccountId);
    const auto refuse = [] { return EmergencyFormatError(kInvalidSharedKeys, "qr list"); };
    if (!value.is_array() || value.size() != 6)
        throw refuse();
    // is_number_integer is false for 1.0, which a real number decodes to.
    if (!value[0].is_number_integer() || value[0].get<std::int64_t>() != 1)
        throw refuse();
    // A list made for another account is refused even when its keys are well-formed.
    if (!value[1].is_string() || value[1].get_ref<const std::string &>() != expectedAccountId)
        throw refuse();
    // A value above INT64_MAX is held as unsigned and has no int64_t equivalent, so it is refused
    // before the conversion.
    if (!value[5].is_number_integer()
        || (value[5].is_number_unsigned() && value[5].get<std::uint64_t>() > INT64_MAX)
        || value[5].get<std::int64_t>() <= 0)
        throw refuse();
    // SecretBytes wipe the decoded arrays on every path once the keys hold their own copies.
    auto settingsKey = decodeSecretField(value[2], 32);
    auto rootSeed = decodeSecretField(value[3], 32);
    auto pair = decodeSecretField(value[4], EmergencyOwnMaterial::kRecipientKeyPairSize);
    return checked(std::make_shared<EmergencySharedKeys>(expectedAccountId, std::move(settingsKey),
        std::move(rootSeed), std::move(pair), value[5].get<std::int64_t>()));
}

} // namespace emergency
