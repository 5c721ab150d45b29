/*
 * Converts a signed emergency identity to and from its JSON message frame. encode passes its
 * result through decode, so both directions obey the same rules. decode checks the frame's shape,
 * then the account against the sender, then versions and Base64 fields, and throws at the first
 * mismatch, so no partial declaration is returned.
 */
#include "features/emergency/trust/emergency_declaration_frame.h"

#include "features/emergency/domain/emergency_bytes.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"

#include <limits>
#include <optional>

namespace emergency {
namespace {

constexpr const char *kKind = "emergency-identity";
constexpr const char *kText = "Emergency identity declaration";

EmergencyFormatError invalid(const char *detail)
{
    return EmergencyFormatError(kInvalidDeclarationFrame, detail);
}

// The unsigned case comes first because is_number_integer is also true for unsigned values.
// 9223372036854775807 is the largest accepted; one more gives nullopt, as does a floating-point
// 1.0.
std::optional<std::int64_t> integer(const nlohmann::json &value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())
            ? std::optional(static_cast<std::int64_t>(value.get<std::uint64_t>()))
            : std::nullopt;
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// Text limits count UTF-16 code units; the JSON reader has already refused invalid UTF-8.
std::size_t utf16Length(const std::string &text)
{
    std::size_t units = 0;
    for (const unsigned char c : text) {
        // Continuation bytes add nothing, and a lead byte from 0xF0 starts a surrogate pair: "é"
        // (C3 A9) counts 1, an emoji (F0 9F 98 80) counts 2.
        if ((c & 0xC0) != 0x80)
            units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// The reference points into the JSON value and is valid only while that value lives unchanged.
const std::string &text(const nlohmann::json &value)
{
    if (!value.is_string())
        throw invalid("frame text field");
    return value.get_ref<const std::string &>();
}

void checkField(const std::string &value, std::size_t maxBytes, bool exact)
{
    // The frame also refuses an empty decoding; non-empty text never decodes to nothing.
    decodeBase64Field(value, maxBytes, exact, kInvalidDeclarationFrame);
}

} // namespace

// Comparing the account with itself can't fail here, but every other check in decode applies, so a
// malformed declaration throws before it is sent.
nlohmann::json EmergencyDeclarationFrame::encode(const EmergencyIdentityDeclaration &d)
{
    nlohmann::json frame = {{"kind", kKind}, {"text", kText},
        {"emergencyIdentity",
            nlohmann::json::array({d.accountId, d.rootVersion, d.rootPublicKey,
                d.recipientKeyVersion, d.identityKey, d.payload, d.signature})}};
    decode(frame, d.accountId);
    return frame;
}

EmergencyIdentityDeclaration EmergencyDeclarationFrame::decode(
    const nlohmann::json &frame, const std::string &expectedSenderId)
{
    validateEmergencyId(expectedSenderId);
    if (!frame.is_object())
        throw invalid("frame");
    const auto kind = frame.find("kind");
    if (kind == frame.end() || !kind->is_string() || *kind != kKind)
        throw invalid("frame kind");
    const auto label = frame.find("text");
    if (label == frame.end())
        throw invalid("frame label");
    // Only the length is limited; the label isn't compared with kText, so a frame with other
    // wording is accepted.
    const auto labelLength = utf16Length(text(*label));
    if (labelLength < 1 || labelLength > 64)
        throw invalid("frame label length");
    const auto list = frame.find("emergencyIdentity");
    if (list == frame.end() || !list->is_array() || list->size() != 7)
        throw invalid("frame list");
    const auto &v = *list;
    EmergencyIdentityDeclaration d;
    d.accountId = text(v[0]);
    const auto rootVersion = integer(v[1]);
    d.rootPublicKey = text(v[2]);
    const auto recipientKeyVersion = integer(v[3]);
    d.identityKey = text(v[4]);
    d.payload = text(v[5]);
    d.signature = text(v[6]);
    if (!rootVersion || !recipientKeyVersion)
        throw invalid("frame integers");
    validateEmergencyId(d.accountId);
    // A user can only declare the account that sent the message.
    if (d.accountId != expectedSenderId)
        throw invalid("frame account");
    d.rootVersion = *rootVersion;
    d.recipientKeyVersion = *recipientKeyVersion;
    // Root version 1 is the only one accepted, while the recipient key version may be any positive
    // number.
    if (d.rootVersion != 1 || d.recipientKeyVersion <= 0)
        throw invalid("frame versions");
    checkField(d.rootPublicKey, 32, true);
    checkField(d.payload, 2048, false);
    checkField(d.signature, 64, true);
    // Decoded directly rather than through checkField because the first byte is needed.
    if (decodeBase64Field(d.identityKey, 33, true, kInvalidDeclarationFrame)[0] != 0x05)
        throw invalid("frame identity key type");
    return d;
}

} // namespace emergency
