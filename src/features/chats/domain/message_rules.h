#pragma once

// The message plaintext's rules: the text rule, the UUID text rule, the photo placeholder, and
// the checks every party applies to the optional and control keys and to shared records.
// Pure functions: nothing here talks to the server or the vault.

#include "features/chats/domain/chat_models.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace chats {

struct MessageRules
{
    static constexpr std::size_t kMaxTextUnits = 8000;
    static constexpr std::size_t maxPhotoCaptionLength = 7951;
    static constexpr std::size_t kMaxForwardedUnits = 64;

    static std::string photoText(const std::string &caption);
    static std::string timerLabel(std::int64_t ttl);
};

std::size_t utf16Units(std::string_view utf8);
// Blank after trimming the white space of the text rule.
bool isBlank(std::string_view utf8);
// Not blank and at most 8000 UTF-16 units untrimmed.
bool textRuleHolds(std::string_view utf8);
// The first `units` UTF-16 units, one less when the cut would split a surrogate pair.
std::string cutUtf16(std::string_view utf8, std::size_t units);
bool validUuidText(std::string_view text);
// A chat is made only with a peer id in the form of a UUID: an empty or malformed one throws
// ChatFailure, before anything is stored or asked of the server.
void requirePeerId(std::string_view peer);
extern const char kBadPeerText[];
// ISO-8601 date-time as the plaintext's "time" and shared records carry it.
bool validTime(const Json &value);

// The photo reference of a message: "v", "id", "key", "width", "height", "byteLength".
bool validPhotoDescriptor(const Json &photo);

bool validExtras(const Json &message);
bool validRecord(std::string_view ownId, std::string_view peerId, const Json &record);

// What a receiver requires of a decrypted plaintext besides the photo binding; also run by the
// sender on what it is about to queue, so that nothing is stored that receivers refuse.
bool validPlaintext(const Json &plaintext, std::string_view messageId, std::string_view sender,
    std::string_view recipient);

} // namespace chats
