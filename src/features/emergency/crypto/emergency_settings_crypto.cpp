/*
 * Encrypts a list of alert instructions and signs a manifest that ties them to their context, and
 * reverses this. Sealing goes from texts to blob, from blob to manifest and from manifest to
 * signature; opening checks manifest and signature before it decrypts anything. Both directions
 * rebuild the manifest with one shared function and use the context text as associated data.
 * Instructions and recipients are matched by position, so their order has to stay the same
 * throughout.
 */
#include "features/emergency/crypto/emergency_settings_crypto.h"

#include "core/crypto/sealing.h"
#include "core/encoding/base64.h"
#include "core/encoding/bounded_json.h"
#include "features/emergency/domain/canonical_json.h"
#include "features/emergency/domain/emergency_bytes.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_json.h"
#include "features/emergency/domain/emergency_own_keys.h"

#include <sodium.h>

namespace emergency {
namespace {

// Part of the key derivation: with another label, envelopes that are already sealed could no
// longer be opened.
constexpr const char *kKeyLabel = "vesk/emergency-settings/key/1";
constexpr const char *kInvalid = "Недействительные настройки тревоги.";

std::span<const std::uint8_t> bytesOf(const std::string &text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// The message is the same for each refusal; only the detail tells them apart.
[[noreturn]] void invalid(const char *detail)
{
    throw EmergencyFormatError(kInvalid, detail);
}

// The caller's key is not used for encryption itself but only to derive the key for it. Seal and
// open both come through here, so the length rule holds for both.
core::SecretBytes settingsKeyOf(std::span<const std::uint8_t> settingsKey)
{
    if (settingsKey.size() != 32)
        throw EmergencyFormatError("Неверный ключ настроек тревоги.", "settings key size");
    return core::sealing::derive(settingsKey, kKeyLabel);
}

std::string sha256Hex(std::span<const std::uint8_t> bytes)
{
    std::uint8_t hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, bytes.data(), bytes.size());
    // Two digits for each of the 32 bytes plus the terminating zero, 65 in all.
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

std::vector<std::uint8_t> decoded(const std::string &text)
{
    auto bytes = core::base64::decode(text);
    if (!bytes)
        invalid("envelope base64");
    return std::move(*bytes);
}

} // namespace

std::shared_ptr<EmergencySettingsCrypto> EmergencySettingsCrypto::instance()
{
    // A function-local static is initialised once even when several threads arrive together. If
    // the initialiser throws, the next call tries again.
    static const auto crypto = [] {
        EmergencyOwnKeys::instance(); // libsodium, once per process
        return std::make_shared<EmergencySettingsCrypto>(Token {});
    }();
    return crypto;
}

QCoro::Task<std::shared_ptr<EmergencySettingsCrypto>> EmergencySettingsCrypto::create()
{
    co_return instance();
}

// Seal signs this text and open rebuilds it to compare, so any change to its form makes open
// refuse envelopes sealed earlier.
std::string EmergencySettingsCrypto::manifestOf(
    const EmergencySettingsContext &context, std::span<const std::uint8_t> blob)
{
    auto manifest = context.toJson();
    manifest.push_back(sha256Hex(blob));
    return canonicalJson(manifest);
}

EmergencySettingsEnvelope EmergencySettingsCrypto::seal(const EmergencySettingsContext &context,
    std::span<const std::uint8_t> settingsKey,
    const std::vector<EmergencyInstruction> &instructions,
    const core::SecretBytes &signingKey) const
{
    if (signingKey.size() != crypto_sign_SECRETKEYBYTES)
        throw EmergencyFormatError("Неверный ключ подписи настроек тревоги.", "signing key size");
    auto targets = nlohmann::ordered_json::array();
    auto texts = nlohmann::ordered_json::array();
    for (const auto &instruction : instructions) {
        targets.push_back(instruction.target().toJson());
        texts.push_back(instruction.text());
    }
    // The order counts as well: instructions for B, A are refused when the context lists A, B.
    // Open later assigns the texts by index and depends on this.
    if (canonicalJson(targets) != context.recipientsText())
        throw EmergencyFormatError("Инструкции не соответствуют адресатам.", "instruction targets");
    const auto key = settingsKeyOf(settingsKey);
    const auto contextText = context.jsonText();
    std::vector<std::uint8_t> blob;
    {
        // The plaintext lives only in guarded memory; the JSON text is wiped as soon as copied.
        auto text = canonicalJson(nlohmann::ordered_json::array({context.toJson(), texts}));
        // The copy must be made before the next line, since bytesOf only views the string that is
        // wiped there.
        const core::SecretBytes plaintext(bytesOf(text));
        sodium_memzero(text.data(), text.size());
        wipeStrings(texts);
        blob = core::sealing::seal(key.view(), plaintext.view(), contextText);
    }
    // The manifest contains the hash of the blob, so the encryption has to be finished first.
    const auto manifest = manifestOf(context, blob);
    std::uint8_t signature[crypto_sign_BYTES];
    if (crypto_sign_detached(
            signature, nullptr, bytesOf(manifest).data(), manifest.size(), signingKey.data())
        != 0)
        throw EmergencyFormatError("Неверный ключ подписи настроек тревоги.", "sign");
    return {context, core::base64::encode(blob), core::base64::encode(bytesOf(manifest)),
        core::base64::encode(std::span<const std::uint8_t>(signature, sizeof signature))};
}

std::vector<EmergencyInstruction> EmergencySettingsCrypto::open(
    const std::string &expectedAccountId, std::span<const std::uint8_t> settingsKey,
    const EmergencySettingsEnvelope &envelope, std::int64_t minimumRevision,
    std::span<const std::uint8_t> signerKey) const
{
    const auto &context = envelope.context;
    // With a minimum of 7, revision 6 is refused and 7 passes. This keeps older settings from
    // replacing newer ones.
    if (context.accountId() != expectedAccountId || minimumRevision < 0
        || context.revision() < minimumRevision)
        invalid("context");
    const auto blob = decoded(envelope.ciphertext);
    const auto manifest = decoded(envelope.manifest);
    const auto signature = decoded(envelope.signature);
    // The verification below takes raw pointers and reads 64 and 32 bytes, so both lengths are
    // settled here.
    if (signature.size() != crypto_sign_BYTES || signerKey.size() != crypto_sign_PUBLICKEYBYTES)
        invalid("signature sizes");
    // Binds blob and context before any signature work.
    if (!constantTimeEqual(manifest, bytesOf(manifestOf(context, blob))))
        invalid("manifest");
    // The manifest is already known to match this context and blob, so a valid signature over it
    // covers both.
    if (crypto_sign_verify_detached(
            signature.data(), manifest.data(), manifest.size(), signerKey.data())
        != 0)
        invalid("signature");
    const auto key = settingsKeyOf(settingsKey);
    // A blob shorter than the fixed overhead can't hold any sealed content.
    if (blob.size() < core::sealing::kOverhead)
        invalid("blob size");
    const auto plaintext = core::sealing::open(key.view(), blob, context.jsonText());
    if (!plaintext)
        invalid("blob");
    nlohmann::ordered_json parsed;
    try {
        // Parses straight from the protected bytes, without a plain string in between.
        parsed = core::parseBoundedJson<nlohmann::ordered_json>(
            plaintext->view().begin(), plaintext->view().end());
    } catch (const nlohmann::json::exception &) {
        invalid("plaintext json");
    }
    // The parsed copy holds the instructions in plain memory.
    const WipedJson wipe(parsed);
    // The context stored inside the plaintext must equal the envelope's. Equal counts of texts and
    // recipients keep the index in the loop below within both lists.
    if (!parsed.is_array() || parsed.size() != 2 || canonicalJson(parsed[0]) != context.jsonText()
        || !parsed[1].is_array() || parsed[1].size() != context.recipients().size())
        invalid("plaintext shape");
    std::vector<EmergencyInstruction> instructions;
    instructions.reserve(context.recipients().size());
    for (std::size_t i = 0; i < parsed[1].size(); ++i) {
        // Checked for each element before the conversion, so a wrong type gives the usual refusal
        // and not a JSON exception.
        if (!parsed[1][i].is_string())
            invalid("instruction type");
        instructions.emplace_back(context.recipients()[i], parsed[1][i].get<std::string>());
    }
    return instructions;
}

} // namespace emergency
