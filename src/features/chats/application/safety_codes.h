#pragma once

// The safety codes of one chat: the 60-digit number both users compare, its scannable form for
// QR codes, and a preview of seven emoji derived from the number.

#include "core/failure/failure.h"

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>

namespace chats {

struct SafetyCodes
{
    std::string display; // 60 digits, the same on both sides
    std::string scannable; // Base64
    bool operator==(const SafetyCodes &) const = default;
};

enum class SafetyVerificationMethod { full, emoji };

// A display code that is not 60 ASCII digits.
class InvalidSafetyCode : public core::Failure
{
public:
    InvalidSafetyCode()
        : core::Failure("Неверный код безопасности.", "format")
    { }
};

// Not exactly six bytes for the emoji preview.
class SasRejected : public core::Failure
{
public:
    SasRejected()
        : core::Failure("Неверные данные сравнения.", "sasRejected")
    { }
};

using SafetyEmojiIndices = std::array<int, 7>;

namespace SasVerification {
// The first 42 bits, most significant first, as seven 6-bit indices.
SafetyEmojiIndices emojiIndices(std::span<const std::uint8_t> bytes);
} // namespace SasVerification

SafetyEmojiIndices safetyEmojiIndices(const std::string &display);

// Computed from the account id, the peer id and both identity keys (Base64 of their serialized
// form, as the chat's state stores them). Undecodable or refused keys fail.
SafetyCodes computeSafetyCodes(const std::string &accountId, const std::string &ownKey,
    const std::string &peerId, const std::string &remoteKey);

// True only when `scanned` is the peer's scannable code for the same two identities; any
// unreadable text is simply no match.
bool matchesScannedCode(const std::string &own, const std::string &scanned);

// One account's codes per peer, recomputed only when a key changed.
class SafetyCodeCache
{
public:
    explicit SafetyCodeCache(std::string accountId)
        : m_accountId(std::move(accountId))
    { }
    SafetyCodes codes(
        const std::string &peerId, const std::string &ownKey, const std::string &remoteKey);

private:
    std::string m_accountId;
    std::map<std::string, std::pair<std::string, SafetyCodes>> m_entries;
};

} // namespace chats
