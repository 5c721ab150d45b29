#pragma once

// The records of the alert settings: who receives an alert, with which personal instruction, and
// the public, signed context of one settings revision. Every constructor runs the format checks,
// so a record built from a server answer has passed the same rules as one built on screen.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emergency {

inline constexpr const char *kSettingsLabel = "vesk/emergency-settings/1";
inline constexpr std::size_t kMaxInstructionUnits = 8000;
inline constexpr std::size_t kMaxSettingsRecipients = 500;

// UTF-16 code units of a UTF-8 text; none when the text is not well-formed UTF-8 (an encoded
// surrogate is not, so a lone surrogate never gets through).
std::optional<std::size_t> utf16Units(std::string_view utf8);

class EmergencyTarget
{
public:
    EmergencyTarget(std::string recipientId, std::string consentId, std::int64_t keyVersion);

    const std::string &recipientId() const { return m_recipientId; }
    const std::string &consentId() const { return m_consentId; }
    std::int64_t keyVersion() const { return m_keyVersion; }
    // [recipientId, consentId, keyVersion]
    nlohmann::ordered_json toJson() const;
    bool operator==(const EmergencyTarget &) const = default;

private:
    std::string m_recipientId;
    std::string m_consentId;
    std::int64_t m_keyVersion;
};

class EmergencyInstruction
{
public:
    EmergencyInstruction(EmergencyTarget target, std::string text);

    const EmergencyTarget &target() const { return m_target; }
    const std::string &text() const { return m_text; }
    bool operator==(const EmergencyInstruction &) const = default;

private:
    EmergencyTarget m_target;
    std::string m_text;
};

class EmergencySettingsContext
{
public:
    EmergencySettingsContext(std::string accountId, std::vector<EmergencyTarget> recipients,
        std::int64_t revision, std::string signerDeviceId, std::int64_t signerSerial);

    const std::string &accountId() const { return m_accountId; }
    const std::vector<EmergencyTarget> &recipients() const { return m_recipients; }
    std::int64_t revision() const { return m_revision; }
    const std::string &signerDeviceId() const { return m_signerDeviceId; }
    std::int64_t signerSerial() const { return m_signerSerial; }

    // [label, accountId, revision, signerDeviceId, signerSerial, [targets...]]
    nlohmann::ordered_json toJson() const;
    // The context bytes: the compact JSON text of toJson().
    std::string jsonText() const;
    // The JSON text of the recipients alone, in order.
    std::string recipientsText() const;
    bool operator==(const EmergencySettingsContext &) const = default;

private:
    std::string m_accountId;
    std::vector<EmergencyTarget> m_recipients;
    std::int64_t m_revision;
    std::string m_signerDeviceId;
    std::int64_t m_signerSerial;
};

// One sealed revision as the server keeps it; the three texts are canonical Base64.
struct EmergencySettingsEnvelope
{
    EmergencySettingsContext context;
    std::string ciphertext;
    std::string manifest;
    std::string signature;

    bool operator==(const EmergencySettingsEnvelope &) const = default;
    // At most 500 recipients and each text canonical Base64 within its size limits.
    bool withinBounds() const;
    // Same context bytes and the same three texts.
    bool same(const EmergencySettingsEnvelope &other) const;
    // SHA-256 (lower-case hex) of [context, ciphertext, manifest, signature] as compact JSON:
    // ties an observation to exactly this envelope.
    std::string digest() const;
};

} // namespace emergency
