// Contact requests (/api/v1/contact-requests/...): sending one under a client-chosen id with an
// optional sealed greeting, reading, listing page by page, and deciding. ContactRequestErrors
// also answers the blocked-user operations.
#pragma once

#include "api/model/field.h"
#include "api/model/profile_request_key.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

// One sealed greeting; nonce and ciphertext are Base64 texts.
struct EncryptedGreeting
{
    // Starts at 0 and is required, so whoever builds a greeting has to set the version.
    std::int64_t protocolVersion = 0;
    // The two keys are named by id and are not part of the greeting. A ContactRequestItem has room
    // for the profile keys of both parties beside its greeting.
    std::string senderKeyId;
    std::string recipientKeyId;
    std::string nonce;
    std::string ciphertext;

    bool operator==(const EncryptedGreeting &) const = default;
    static constexpr std::string_view kName = "EncryptedGreeting";
    static constexpr auto kFields = std::tuple {
        field<&EncryptedGreeting::protocolVersion>("protocolVersion", Required),
        field<&EncryptedGreeting::senderKeyId>("senderKeyId", Required),
        field<&EncryptedGreeting::recipientKeyId>("recipientKeyId", Required),
        field<&EncryptedGreeting::nonce>("nonce", Required),
        field<&EncryptedGreeting::ciphertext>("ciphertext", Required),
    };
};

// The body for sending a request. The id the client chose is not a member, so it has to travel
// outside the body.
struct SendContactRequestRequest
{
    std::string userId; // the recipient
    // Optional here but Nullable in ContactRequestItem: this body may go without the key, while
    // the item writes it as null.
    std::optional<EncryptedGreeting> greeting;

    bool operator==(const SendContactRequestRequest &) const = default;
    static constexpr std::string_view kName = "SendContactRequestRequest";
    static constexpr auto kFields = std::tuple {
        field<&SendContactRequestRequest::userId>("userId", Required),
        field<&SendContactRequestRequest::greeting>("greeting", Optional),
    };
};

// One request as one of its two parties sees it: nickname, displayName and avatarId describe
// the other party. Every key is always written.
struct ContactRequestItem
{
    std::string id;
    // The item has no direction flag. A reader whose own id equals senderId is looking at an
    // outgoing request, one whose id equals recipientId at an incoming one.
    std::string senderId;
    std::string recipientId;
    // For a request from A to B, B finds A's nickname here and A finds B's, so the same request
    // differs between the two readers.
    std::string nickname;
    std::optional<std::string> displayName;
    std::optional<std::string> avatarId;
    // "pending", "accepted", "rejected", "cancelled", "expired" or "closed"; any text is kept.
    std::string status;
    core::UtcTime createdAt;
    // Required, so a decided request has it too. Take the state from status and not from comparing
    // this time with the clock.
    core::UtcTime expiresAt;
    std::optional<std::string> consentId;
    std::optional<EncryptedGreeting> greeting;
    // The two keys are separate optionals: either may be null while the other is set, so check the
    // one that is about to be used.
    std::optional<RequestProfileKey> senderKey;
    std::optional<RequestProfileKey> recipientKey;

    bool operator==(const ContactRequestItem &) const = default;
    static constexpr std::string_view kName = "ContactRequestItem";
    static constexpr auto kFields = std::tuple {
        field<&ContactRequestItem::id>("id", Required),
        field<&ContactRequestItem::senderId>("senderId", Required),
        field<&ContactRequestItem::recipientId>("recipientId", Required),
        field<&ContactRequestItem::nickname>("nickname", Required),
        field<&ContactRequestItem::displayName>("displayName", Nullable),
        field<&ContactRequestItem::avatarId>("avatarId", Nullable),
        field<&ContactRequestItem::status>("status", Required),
        field<&ContactRequestItem::createdAt>("createdAt", Required),
        field<&ContactRequestItem::expiresAt>("expiresAt", Required),
        field<&ContactRequestItem::consentId>("consentId", Nullable),
        field<&ContactRequestItem::greeting>("greeting", Nullable),
        field<&ContactRequestItem::senderKey>("senderKey", Nullable),
        field<&ContactRequestItem::recipientKey>("recipientKey", Nullable),
    };
};

// Callers take the first true flag in this member order as the refusal's code: keep the order.
struct ContactRequestErrors
{
    // With invalidGreeting and keyStale both true, the code is that of invalidGreeting, because it
    // stands earlier. The flags start as false, not empty, so look for a value of true and not for
    // a flag that has a value.
    std::optional<bool> invalidUser = false;
    std::optional<bool> invalidGreeting = false;
    std::optional<bool> requestUnavailable = false;
    std::optional<bool> requestConflict = false;
    std::optional<bool> alreadyContact = false;
    std::optional<bool> keyStale = false;
    std::optional<bool> limitReached = false;
    // The time to wait for is not in this record. ContactRequestResponse has retryAt for it; the
    // page answer, ContactRequestsResponse, has no such member.
    std::optional<bool> retryLater = false;
    // Last in the order, so it becomes the code only when no flag above it is true.
    std::optional<bool> invalidCursor = false;

    // A flag that is empty and one that is false compare unequal, although both mean that the
    // reason does not apply.
    bool operator==(const ContactRequestErrors &) const = default;
    static constexpr std::string_view kName = "ContactRequestErrors";
    static constexpr auto kFields = std::tuple {
        field<&ContactRequestErrors::invalidUser>("invalidUser", Optional),
        field<&ContactRequestErrors::invalidGreeting>("invalidGreeting", Optional),
        field<&ContactRequestErrors::requestUnavailable>("requestUnavailable", Optional),
        field<&ContactRequestErrors::requestConflict>("requestConflict", Optional),
        field<&ContactRequestErrors::alreadyContact>("alreadyContact", Optional),
        field<&ContactRequestErrors::keyStale>("keyStale", Optional),
        field<&ContactRequestErrors::limitReached>("limitReached", Optional),
        field<&ContactRequestErrors::retryLater>("retryLater", Optional),
        field<&ContactRequestErrors::invalidCursor>("invalidCursor", Optional),
    };
};

// The answer of sending, reading, accepting, rejecting and cancelling.
struct ContactRequestResponse
{
    // Nullable, while errors and retryAt are Optional: an answer without a request still has this
    // key, with null as its value.
    std::optional<ContactRequestItem> request;
    // The same flags serve the single answer and the page, so one routine can turn either into a
    // code.
    std::optional<ContactRequestErrors> errors;
    std::optional<core::UtcTime> retryAt; // from when a refused operation may be repeated
    bool ok = false;

    bool operator==(const ContactRequestResponse &) const = default;
    static constexpr std::string_view kName = "ContactRequestResponse";
    static constexpr auto kFields = std::tuple {
        field<&ContactRequestResponse::request>("request", Nullable),
        field<&ContactRequestResponse::errors>("errors", Optional),
        field<&ContactRequestResponse::retryAt>("retryAt", Optional),
        field<&ContactRequestResponse::ok>("ok", Required),
    };
};

// One page of incoming or outgoing requests.
struct ContactRequestsResponse
{
    // A plain list, so a refused page and a page without requests can both hold an empty one.
    // Check ok before taking it to mean that there are no requests.
    std::vector<ContactRequestItem> requests;
    // Three states are possible: true, false and empty. Compare with true, since the optional
    // holding false is itself true in a condition.
    std::optional<bool> hasMore = false;
    // Paging goes on from here: the cursor of one page asks for the next, until hasMore is no
    // longer true. It is a text to hand back as it came.
    std::optional<std::string> nextCursor; // set when hasMore is true
    std::optional<ContactRequestErrors> errors;
    bool ok = false;

    bool operator==(const ContactRequestsResponse &) const = default;
    static constexpr std::string_view kName = "ContactRequestsResponse";
    static constexpr auto kFields = std::tuple {
        field<&ContactRequestsResponse::requests>("requests", Required),
        field<&ContactRequestsResponse::hasMore>("hasMore", Optional),
        field<&ContactRequestsResponse::nextCursor>("nextCursor", Optional),
        field<&ContactRequestsResponse::errors>("errors", Optional),
        field<&ContactRequestsResponse::ok>("ok", Required),
    };
};

// The incoming requests by id alone, without names, times or states; those are in
// ContactRequestItem. There is no errors member, so a false ok comes without a reason.
struct ContactRequestMetadata
{
    std::vector<std::string> incomingIds;
    bool ok = false;

    bool operator==(const ContactRequestMetadata &) const = default;
    static constexpr std::string_view kName = "ContactRequestMetadata";
    static constexpr auto kFields = std::tuple {
        field<&ContactRequestMetadata::incomingIds>("incomingIds", Required),
        field<&ContactRequestMetadata::ok>("ok", Required),
    };
};

// Whether a request id exists; the request's state is ContactRequestItem::status.
struct ContactRequestStatus
{
    // Read ok first. With ok true, false here means that there is no such request; with ok false,
    // it may be no more than the starting value.
    bool exists = false;
    bool ok = false;

    bool operator==(const ContactRequestStatus &) const = default;
    static constexpr std::string_view kName = "ContactRequestStatus";
    static constexpr auto kFields = std::tuple {
        field<&ContactRequestStatus::exists>("exists", Required),
        field<&ContactRequestStatus::ok>("ok", Required),
    };
};

using EncryptedGreetingBuilder = Builder<EncryptedGreeting>;
using SendContactRequestRequestBuilder = Builder<SendContactRequestRequest>;
using ContactRequestItemBuilder = Builder<ContactRequestItem>;
using ContactRequestErrorsBuilder = Builder<ContactRequestErrors>;
using ContactRequestResponseBuilder = Builder<ContactRequestResponse>;
using ContactRequestsResponseBuilder = Builder<ContactRequestsResponse>;
using ContactRequestMetadataBuilder = Builder<ContactRequestMetadata>;
using ContactRequestStatusBuilder = Builder<ContactRequestStatus>;

} // namespace api
