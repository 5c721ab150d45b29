/*
 * Decides whether message plaintexts, shared records and photo references have an acceptable
 * shape, and measures text in UTF-16 units. The checks build on each other: validPlaintext tests
 * the envelope and ends in validExtras, which tests the optional and control keys and hands a
 * photo to validPhotoDescriptor, while validRecord calls validExtras just for records with a
 * photo. The helpers look up a key and its type before a value is read, so a wrong type gives
 * false. Text lengths are counted through next, which walks UTF-8 one code point at a time. The
 * only shared state is constant tables.
 */
#include "features/chats/domain/message_rules.h"

#include "core/encoding/base64.h"
#include "core/id/uuid.h"
#include "core/time/utc_time.h"
#include "features/chats/domain/chat_failure.h"

#include <array>
#include <set>

namespace chats {

namespace {

// Decodes one code point; invalid bytes count as one unit each (texts here are already valid
// UTF-8 once they come from JSON).
std::uint32_t next(std::string_view s, std::size_t &i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of continuation bytes: F0 9F 91 8D starts with 0xF0, so three
    // more bytes follow and the result is U+1F44D.
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    std::uint32_t cp = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0F : extra == 1 ? b & 0x1F : b;
    ++i;
    for (; extra > 0 && i < s.size(); --extra, ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

bool isSpace(std::uint32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000 || c == 0xFEFF;
}

// Lifetimes in seconds a message may carry; 0 is absent here because only the timer control may
// use it, to switch the timer off.
const std::set<std::int64_t> kTtls {300, 3600, 86400, 604800};

// The heart is two code points, U+2764 and U+FE0F, so a bare U+2764 does not match.
const std::array<std::string_view, 8> kReactions {"\U0001F44D", "\u2764\uFE0F", "\U0001F602",
    "\U0001F62E", "\U0001F622", "\U0001F64F", "\U0001F44E", "\U0001F525"};

bool has(const Json &object, const char *key)
{
    return object.contains(key);
}

// The pointer leads into the object, so it is valid only while that object lives unchanged.
const Json *find(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An explicit null counts as absent here, whereas has counts it as present; validExtras uses both
// senses.
bool isNullOrAbsent(const Json *value)
{
    return value == nullptr || value->is_null();
}

bool stringWithin(const Json *value, std::size_t maxUnits, bool allowBlank, bool allowNewline)
{
    if (value == nullptr || !value->is_string())
        return false;
    const auto &text = value->get_ref<const std::string &>();
    if (!allowBlank && isBlank(text))
        return false;
    if (!allowNewline && text.find('\n') != std::string::npos)
        return false;
    return utf16Units(text) <= maxUnits;
}

bool intIn(const Json *value, const std::set<std::int64_t> &allowed)
{
    return value != nullptr && value->is_number_integer()
        && allowed.count(value->get<std::int64_t>()) > 0;
}

bool uuidValue(const Json *value)
{
    return value != nullptr && value->is_string()
        && validUuidText(value->get_ref<const std::string &>());
}

} // namespace

// The caption limit of 7951 leaves 49 of the 8000 units for the placeholder and the two newlines.
std::string MessageRules::photoText(const std::string &caption)
{
    if (isBlank(caption))
        return kPhotoPlaceholder;
    return std::string(kPhotoPlaceholder) + "\n\n" + caption;
}

std::string MessageRules::timerLabel(std::int64_t ttl)
{
    switch (ttl) {
    case 0:
        return "выключены";
    case 300:
        return "5 минут";
    case 3600:
        return "1 час";
    case 86400:
        return "1 день";
    case 604800:
        return "1 неделя";
    // An unlisted value is shown in plain seconds: 90 gives "90 с".
    default:
        return std::to_string(ttl) + " с";
    }
}

std::size_t utf16Units(std::string_view utf8)
{
    std::size_t units = 0;
    // next moves i forward itself; a code point above U+FFFF needs a surrogate pair and counts as
    // 2.
    for (std::size_t i = 0; i < utf8.size();)
        units += next(utf8, i) > 0xFFFF ? 2 : 1;
    return units;
}

bool isBlank(std::string_view utf8)
{
    for (std::size_t i = 0; i < utf8.size();) {
        if (!isSpace(next(utf8, i)))
            return false;
    }
    return true;
}

bool textRuleHolds(std::string_view utf8)
{
    return !isBlank(utf8) && utf16Units(utf8) <= MessageRules::kMaxTextUnits;
}

std::string cutUtf16(std::string_view utf8, std::size_t units)
{
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        // Decoding moves a copy, so i stays before a code point that does not fit: cutting "a"
        // plus U+1F44D to 2 units leaves "a", because 1 + 2 exceeds 2.
        std::size_t at = i;
        const auto width = next(utf8, at) > 0xFFFF ? 2u : 1u;
        if (used + width > units)
            break;
        used += width;
        i = at;
    }
    return std::string(utf8.substr(0, i));
}

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to this file.
const char kBadPeerText[] = "Чат не открыт: собеседник указан неверно.";

void requirePeerId(std::string_view peer)
{
    if (!core::isUuidText(peer))
        throw ChatFailure(kBadPeerText, false, false, std::nullopt, "chat_bad_peer");
}

bool validUuidText(std::string_view t)
{
    return core::isValidUuidText(t);
}

bool validTime(const Json &value)
{
    if (!value.is_string())
        return false;
    // The parsed time is dropped; only whether parse throws matters.
    try {
        core::UtcTime::parse(value.get_ref<const std::string &>());
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

bool validPhotoDescriptor(const Json &photo)
{
    if (!photo.is_object())
        return false;
    // Presence and type come first, because the reads below need the keys to exist and hold these
    // types.
    for (const char *key : {"v", "width", "height", "byteLength"}) {
        if (!photo.contains(key) || !photo[key].is_number_integer())
            return false;
    }
    for (const char *key : {"id", "key"}) {
        if (!photo.contains(key) || !photo[key].is_string())
            return false;
    }
    const auto width = photo["width"].get<std::int64_t>();
    const auto height = photo["height"].get<std::int64_t>();
    const auto length = photo["byteLength"].get<std::int64_t>();
    // Sides run from 1 to 1280 and the length from 4 to 512000: 1280 by 720 with 200000 bytes
    // passes, 1281 by 720 does not.
    if (photo["v"].get<std::int64_t>() != 1 || width < 1 || width > 1280 || height < 1
        || height > 1280 || length < 4 || length > 512000)
        return false;
    if (!validUuidText(photo["id"].get_ref<const std::string &>()))
        return false;
    const auto key = core::base64::decode(photo["key"].get_ref<const std::string &>());
    return key && key->size() == 32;
}

bool validExtras(const Json &m)
{
    if (!m.is_object())
        return false;
    const Json *kind = find(m, "kind");
    const Json *react = find(m, "react");
    const Json *timer = find(m, "timer");
    const bool kindSet = !isNullOrAbsent(kind);
    const bool reactSet = !isNullOrAbsent(react);
    const bool timerSet = !isNullOrAbsent(timer);
    const bool isDeclaration = kindSet && kind->is_string() && *kind == "emergency-identity";
    if (has(m, "emergencyIdentity") && !isDeclaration)
        return false;
    // A declaration excludes these keys even when their value is null, since has tests presence
    // alone.
    if (isDeclaration
        && (!has(m, "emergencyIdentity") || has(m, "target") || has(m, "react") || has(m, "timer")))
        return false;
    if (has(m, "replyTo") && !uuidValue(find(m, "replyTo")))
        return false;
    // A message is at most one of a kind, a reaction or a timer change.
    if (int(kindSet) + int(reactSet) + int(timerSet) > 1)
        return false;
    const bool ordinary = !kindSet && !reactSet && !timerSet;
    if (!ordinary) {
        for (const char *key : {"ttl", "forwarded", "preview", "replyTo", "photo"}) {
            if (has(m, key))
                return false;
        }
    }
    if (reactSet) {
        if (!react->is_object() || react->size() != 2 || !uuidValue(find(*react, "target")))
            return false;
        const Json *emoji = find(*react, "emoji");
        if (emoji == nullptr || !emoji->is_string())
            return false;
        const auto &e = emoji->get_ref<const std::string &>();
        // An empty emoji is valid: it withdraws the reaction, as reacted does by erasing the
        // entry.
        bool known = e.empty();
        for (const auto reaction : kReactions)
            known = known || e == reaction;
        if (!known)
            return false;
    } else if (!timerSet) {
        if (has(m, "ttl") && !intIn(find(m, "ttl"), kTtls))
            return false;
        if (has(m, "forwarded")
            && !stringWithin(find(m, "forwarded"), MessageRules::kMaxForwardedUnits, false, false))
            return false;
        if (has(m, "preview")) {
            const Json &p = m["preview"];
            if (!p.is_object())
                return false;
            for (const auto &[key, value] : p.items()) {
                if (key != "url" && key != "title" && key != "description")
                    return false;
            }
            const Json *url = find(p, "url");
            if (!stringWithin(url, 2048, false, false))
                return false;
            const auto &u = url->get_ref<const std::string &>();
            if (!u.starts_with("http://") && !u.starts_with("https://"))
                return false;
            const Json *text = find(m, "text");
            const std::string body = text && text->is_string() ? text->get<std::string>() : "";
            // The link must stand literally in the text, so a preview cannot show a link the
            // message does not contain.
            if (body.find(u) == std::string::npos)
                return false;
            if (!stringWithin(find(p, "title"), 200, false, false))
                return false;
            if (has(p, "description") && !stringWithin(find(p, "description"), 400, true, true))
                return false;
        }
        if (has(m, "photo")) {
            if (!ordinary || has(m, "preview") || !validPhotoDescriptor(m["photo"]))
                return false;
        }
        if (kindSet) {
            if (!kind->is_string())
                return false;
            const auto &k = kind->get_ref<const std::string &>();
            // These kinds need a target, so they return before the final test, which refuses one
            // at the top level; another kind needs just a name of at most 32 units at this point.
            if (k == "edit" || k == "delete")
                return uuidValue(find(m, "target"));
            return utf16Units(k) <= 32;
        }
    } else {
        if (!timer->is_object() || timer->size() != 1
            || !intIn(find(*timer, "ttl"), {0, 300, 3600, 86400, 604800}))
            return false;
    }
    // A reaction keeps its target inside react, so ordinary, reaction and timer messages may not
    // have one at the top level.
    return !has(m, "target");
}

bool validRecord(std::string_view ownId, std::string_view peerId, const Json &r)
{
    if (!r.is_object())
        return false;
    const Json *version = find(r, "version");
    if (version == nullptr || !version->is_number_integer() || *version != 1)
        return false;
    const Json *sender = find(r, "sender");
    const Json *recipient = find(r, "recipient");
    if (sender == nullptr || recipient == nullptr || !sender->is_string()
        || !recipient->is_string())
        return false;
    const auto &s = sender->get_ref<const std::string &>();
    const auto &to = recipient->get_ref<const std::string &>();
    // Either direction is accepted, but the two ids must be exactly this pair.
    if (!((s == ownId && to == peerId) || (s == peerId && to == ownId)))
        return false;
    const Json *text = find(r, "text");
    const Json *time = find(r, "time");
    const Json *sequence = find(r, "sequence");
    if (text == nullptr || !text->is_string() || time == nullptr || !validTime(*time))
        return false;
    if (sequence == nullptr || !sequence->is_number_integer() || sequence->get<std::int64_t>() < 1)
        return false;
    if (has(r, "photo") && !validExtras(r))
        return false;
    for (const char *key : {"pending", "paused", "consentId", "type", "ciphertext", "queued",
             "attempts", "sendError", "queueOrder"}) {
        if (has(r, key))
            return false;
    }
    return true;
}

bool validPlaintext(
    const Json &p, std::string_view messageId, std::string_view sender, std::string_view recipient)
{
    if (!p.is_object())
        return false;
    const Json *version = find(p, "version");
    if (version == nullptr || !version->is_number_integer() || *version != 1)
        return false;
    // Ties the plaintext to the message it came with: a plaintext with another id, sender or
    // recipient fails.
    for (const auto &[key, expected] :
        {std::pair {"id", messageId}, {"sender", sender}, {"recipient", recipient}}) {
        const Json *value = find(p, key);
        if (value == nullptr || !value->is_string()
            || value->get_ref<const std::string &>() != expected)
            return false;
    }
    const Json *text = find(p, "text");
    // Control messages need non-blank text as well, because this test runs before their kind is
    // looked at.
    if (text == nullptr || !text->is_string()
        || !textRuleHolds(text->get_ref<const std::string &>()))
        return false;
    const Json *time = find(p, "time");
    if (time == nullptr || !validTime(*time))
        return false;
    return validExtras(p);
}

} // namespace chats
