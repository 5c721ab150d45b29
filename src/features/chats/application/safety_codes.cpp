/*
 * Derives a chat's safety codes from both identities and checks a scanned code against the user's
 * own. computeSafetyCodes decodes the Base64 keys and has sigproto build one fingerprint, which
 * gives both the digits and the scannable form. safetyEmojiIndices starts from those digits, so
 * its input is the display string and not the keys. SafetyCodeCache puts one stored result per
 * peer in front of the computation.
 */
#include "features/chats/application/safety_codes.h"

#include "core/encoding/base64.h"

#include <sigproto/fingerprint.h>
#include <sodium.h>

namespace chats {

namespace {

// Both devices must use the same version and iteration count, or their digits differ for the same
// keys.
constexpr std::uint32_t kFingerprintVersion = 2;
constexpr std::uint32_t kFingerprintIterations = 5200;
constexpr char kEmojiLabel[] = "vesk/safety-emoji-preview/1";

std::span<const std::uint8_t> bytesOf(const std::string &text)
{
    // A view, not a copy: `text` must outlive it, as the ids passed to Fingerprint::create do.
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

std::vector<std::uint8_t> keyBytes(const std::string &text)
{
    auto decoded = core::base64::decode(text);
    if (!decoded)
        throw core::FormatError("identity key is not Base64");
    return std::move(*decoded);
}

} // namespace

SafetyEmojiIndices SasVerification::emojiIndices(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() != 6)
        throw SasRejected();
    // Six bytes fill the low 48 bits of the number, first byte highest. The shift runs from 42
    // down to 6, so the last six bits go unused. Bytes FF 00 00 00 00 00 give 63, then 48 (the two
    // remaining ones followed by four zeros), then five zeros.
    std::uint64_t bits = 0;
    for (const auto byte : bytes)
        bits = (bits << 8) | byte;
    SafetyEmojiIndices indices {};
    for (int i = 0; i < 7; ++i)
        indices[i] = static_cast<int>((bits >> (42 - 6 * i)) & 0x3F);
    return indices;
}

SafetyEmojiIndices safetyEmojiIndices(const std::string &display)
{
    if (display.size() != 60)
        throw InvalidSafetyCode();
    for (const char c : display) {
        if (c < '0' || c > '9')
            throw InvalidSafetyCode();
    }
    std::string input(kEmojiLabel, sizeof kEmojiLabel); // the label and its zero byte
    input += display;
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest {};
    crypto_hash_sha256(
        digest.data(), reinterpret_cast<const unsigned char *>(input.data()), input.size());
    return SasVerification::emojiIndices(std::span(digest).first(6));
}

SafetyCodes computeSafetyCodes(const std::string &accountId, const std::string &ownKey,
    const std::string &peerId, const std::string &remoteKey)
{
    const auto own = keyBytes(ownKey);
    const auto remote = keyBytes(remoteKey);
    const auto fingerprint = sigproto::Fingerprint::create(kFingerprintVersion,
        kFingerprintIterations, bytesOf(accountId), own, bytesOf(peerId), remote);
    return {fingerprint.display(), core::base64::encode(fingerprint.scannable().serialize())};
}

bool matchesScannedCode(const std::string &own, const std::string &scanned)
{
    try {
        const auto ours = core::base64::decode(own);
        const auto theirs = core::base64::decode(scanned);
        if (!ours || !theirs)
            return false;
        // Exceptions from reading or comparing the codes end in the catch below, so a caller sees
        // only true or false.
        return sigproto::ScannableFingerprint::deserialize(*ours).compare(*theirs);
    } catch (const std::exception &) {
        return false;
    }
}

SafetyCodes SafetyCodeCache::codes(
    const std::string &peerId, const std::string &ownKey, const std::string &remoteKey)
{
    // Base64 has no colon, so two different key pairs cannot join into the same text. The account
    // id is left out because it is fixed for the cache.
    const std::string pair = ownKey + ":" + remoteKey;
    const auto found = m_entries.find(peerId);
    if (found != m_entries.end() && found->second.first == pair)
        return found->second.second;
    auto computed = computeSafetyCodes(m_accountId, ownKey, peerId, remoteKey);
    // Replaces the peer's entry for the former keys. If the computation throws, this line is not
    // reached and the old entry stays.
    m_entries[peerId] = {pair, computed};
    return computed;
}

} // namespace chats
