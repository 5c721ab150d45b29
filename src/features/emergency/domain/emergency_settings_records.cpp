/*
 * Validates the alert settings records and turns them into the exact text that is compared and
 * hashed. Targets are checked as they are built and then nested in a context, whose toJson() fixes
 * the order of the fields; jsonText(), recipientsText() and the envelope's digest() all derive
 * from that one array. An envelope, by contrast, is a plain struct: its three texts are checked
 * only when withinBounds() is called.
 */
#include "features/emergency/domain/emergency_settings_records.h"

#include "core/encoding/base64.h"
#include "features/emergency/domain/canonical_json.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"

#include <set>
#include <sodium.h>

namespace emergency {
namespace {

constexpr const char *kBadKeyVersion = "Неверная версия ключа.";
constexpr const char *kBadContext = "Неверный контекст настроек тревоги.";
constexpr const char *kBadInstruction
    = "Инструкция должна содержать до 8000 единиц UTF-16 без повреждённых символов.";

bool base64Within(const std::string &text, std::size_t minimum, std::size_t maximum)
{
    // The longest padded text for 64 bytes is 4 * 22 = 88 characters, so oversized input is turned
    // away before decoding. The same 88 characters can also hold 65 or 66 bytes, hence the exact
    // count afterwards.
    if (text.empty() || text.size() > 4 * ((maximum + 2) / 3))
        return false;
    // decode() re-encodes and compares, so only the canonical padded form passes.
    const auto bytes = core::base64::decode(text);
    return bytes && bytes->size() >= minimum && bytes->size() <= maximum;
}

} // namespace

std::optional<std::size_t> utf16Units(std::string_view utf8)
{
    std::size_t units = 0;
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(utf8[at]); };
    while (i < utf8.size()) {
        const auto lead = byte(i);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
        } else {
            // Continuation bytes 80 to BF cannot start a character, C0 and C1 occur only in
            // overlong forms, and F5 upwards would pass U+10FFFF.
            return std::nullopt;
        }
        if (i + length > utf8.size())
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = byte(i + k);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            // For E2 82 AC the lead gives 2, then 0x82, then 0x20AC, the euro sign.
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms, encoded surrogates and code points past U+10FFFF.
        if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        units += cp >= 0x10000 ? 2 : 1;
        i += length;
    }
    return units;
}

EmergencyTarget::EmergencyTarget(
    std::string recipientId, std::string consentId, std::int64_t keyVersion)
    : m_recipientId(std::move(recipientId))
    , m_consentId(std::move(consentId))
    , m_keyVersion(keyVersion)
{
    validateEmergencyId(m_recipientId);
    validateEmergencyId(m_consentId);
    if (m_keyVersion < 1)
        throw EmergencyFormatError(kBadKeyVersion, "target key version");
}

nlohmann::ordered_json EmergencyTarget::toJson() const
{
    return nlohmann::ordered_json::array({m_recipientId, m_consentId, m_keyVersion});
}

EmergencyInstruction::EmergencyInstruction(EmergencyTarget target, std::string text)
    : m_target(std::move(target))
    , m_text(std::move(text))
{
    // The limit counts UTF-16 units, not bytes: 8000 Cyrillic letters take 16,000 bytes and still
    // fit. Empty text counts as zero units and is accepted.
    const auto units = utf16Units(m_text);
    if (!units || *units > kMaxInstructionUnits)
        throw EmergencyFormatError(kBadInstruction, "instruction text");
}

EmergencySettingsContext::EmergencySettingsContext(std::string accountId,
    std::vector<EmergencyTarget> recipients, std::int64_t revision, std::string signerDeviceId,
    std::int64_t signerSerial)
    : m_accountId(std::move(accountId))
    , m_recipients(std::move(recipients))
    , m_revision(revision)
    , m_signerDeviceId(std::move(signerDeviceId))
    , m_signerSerial(signerSerial)
{
    validateEmergencyId(m_accountId);
    validateEmergencyId(m_signerDeviceId);
    if (m_revision < 1 || m_signerSerial < 1)
        throw EmergencyFormatError(kBadContext, "context counters");
    // The views point into m_recipients, which does not change during the loop. A recipient may
    // appear once, even if consent or key version differ, and may not be the account itself.
    std::set<std::string_view> seen;
    for (const auto &target : m_recipients) {
        if (target.recipientId() == m_accountId || !seen.insert(target.recipientId()).second)
            throw EmergencyFormatError(kBadContext, "context recipients");
    }
}

nlohmann::ordered_json EmergencySettingsContext::toJson() const
{
    auto recipients = nlohmann::ordered_json::array();
    for (const auto &target : m_recipients)
        recipients.push_back(target.toJson());
    return nlohmann::ordered_json::array(
        {kSettingsLabel, m_accountId, m_revision, m_signerDeviceId, m_signerSerial, recipients});
}

std::string EmergencySettingsContext::jsonText() const
{
    return canonicalJson(toJson());
}

std::string EmergencySettingsContext::recipientsText() const
{
    // back() is the recipient array only because toJson() puts it last; a field appended there
    // would change this result.
    return canonicalJson(toJson().back());
}

bool EmergencySettingsEnvelope::withinBounds() const
{
    // Passing 64 as both minimum and maximum demands a signature of exactly 64 bytes.
    return context.recipients().size() <= kMaxSettingsRecipients
        && base64Within(ciphertext, 40, 25'165'824) && base64Within(manifest, 1, 131'072)
        && base64Within(signature, 64, 64);
}

bool EmergencySettingsEnvelope::same(const EmergencySettingsEnvelope &other) const
{
    return context.jsonText() == other.context.jsonText() && ciphertext == other.ciphertext
        && manifest == other.manifest && signature == other.signature;
}

std::string EmergencySettingsEnvelope::digest() const
{
    // Keeping the four parts as separate elements of one array puts their boundaries into the
    // hashed text, so characters cannot shift from one part to the next unnoticed.
    const auto text = canonicalJson(
        nlohmann::ordered_json::array({context.toJson(), ciphertext, manifest, signature}));
    std::uint8_t hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    // Two digits per byte and the closing NUL that sodium_bin2hex() writes: 65 characters, of
    // which 64 are returned.
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

} // namespace emergency
