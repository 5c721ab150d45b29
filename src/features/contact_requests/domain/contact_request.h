#pragma once

#include "core/time/utc_time.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace contact_requests {

// Names are also the wire texts.
enum class ContactRequestStatus { pending, accepted, rejected, cancelled, expired, closed };
std::optional<ContactRequestStatus> statusFromText(std::string_view text);

enum class RequestAction { accept, reject, cancel };

// The user on the other side of a request, or a blocked user.
struct RequestPeer
{
    std::string id;
    std::string nickname;
    std::optional<std::string> displayName; // at most 64 UTF-16 code units
    std::optional<std::string> avatarId;

    bool operator==(const RequestPeer &) const = default;
};

// One contact request as the system shows it; built only from a checked answer entry.
struct ContactRequest
{
    std::string id;
    std::string senderId;
    std::string recipientId;
    RequestPeer peer;
    ContactRequestStatus status = ContactRequestStatus::pending;
    core::UtcTime createdAt;
    core::UtcTime expiresAt; // always later than createdAt
    std::optional<std::string> consentId;
    // As received; the greeting crypto checks them before use.
    std::optional<nlohmann::ordered_json> greeting;
    std::optional<nlohmann::ordered_json> senderKey;
    std::optional<nlohmann::ordered_json> recipientKey;
    std::optional<std::string> greetingText; // filled once decrypted
    bool unreadable = false; // a greeting that failed to decrypt

    bool operator==(const ContactRequest &) const = default;
    ContactRequest decrypted(std::optional<std::string> text, bool failed = false) const
    {
        ContactRequest copy = *this;
        copy.greetingText = std::move(text);
        copy.unreadable = failed;
        return copy;
    }
};

template <class T> struct RequestPage
{
    std::vector<T> items; // the server's order
    std::optional<std::string> nextCursor; // none: no further page

    bool operator==(const RequestPage &) const = default;
};

} // namespace contact_requests
