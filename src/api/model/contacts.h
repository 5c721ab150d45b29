// The contact list (GET /api/v1/contacts) and removing a contact (DELETE
// /api/v1/contacts/{userId}).
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <optional>
#include <string>
#include <vector>

namespace api {

struct ContactItem
{
    std::string id;
    std::string nickname;
    std::optional<std::string> displayName; // written as null when the contact has none
    // A contact with false here is still an entry of the list, so being listed does not by itself
    // mean that messages can be sent.
    bool canMessage = false;
    std::optional<std::string> consentId; // comes with canMessage true
    // Optional, while displayName is Nullable: this key may be missing altogether, where
    // displayName is written as null.
    std::optional<std::string> avatarId;
    // May be empty, so sorting by it needs a place for contacts without a time. An empty
    // std::optional compares as less than one that holds a value.
    std::optional<core::UtcTime> addedAt;

    bool operator==(const ContactItem &) const = default;
    static constexpr std::string_view kName = "ContactItem";
    static constexpr auto kFields = std::tuple {
        field<&ContactItem::id>("id", Required),
        field<&ContactItem::nickname>("nickname", Required),
        field<&ContactItem::displayName>("displayName", Nullable),
        field<&ContactItem::canMessage>("canMessage", Required),
        field<&ContactItem::consentId>("consentId", Optional),
        field<&ContactItem::avatarId>("avatarId", Optional),
        field<&ContactItem::addedAt>("addedAt", Optional),
    };
};

// The whole list in one answer.
struct ContactsResponse
{
    // Since this is the whole list, there is no cursor or hasMore to follow, and a contact absent
    // from it is no contact. That holds only when ok is true: a default-built answer has an empty
    // list too.
    std::vector<ContactItem> contacts;
    bool ok = false;

    bool operator==(const ContactsResponse &) const = default;
    static constexpr std::string_view kName = "ContactsResponse";
    static constexpr auto kFields = std::tuple {
        field<&ContactsResponse::contacts>("contacts", Required),
        field<&ContactsResponse::ok>("ok", Required),
    };
};

// The contact to remove is named in the path, so the answer has nothing to repeat, and a refusal
// carries no reason.
struct RemoveContactResponse
{
    bool ok = false;

    bool operator==(const RemoveContactResponse &) const = default;
    static constexpr std::string_view kName = "RemoveContactResponse";
    static constexpr auto kFields = std::tuple {
        field<&RemoveContactResponse::ok>("ok", Required),
    };
};

using ContactItemBuilder = Builder<ContactItem>;
using ContactsResponseBuilder = Builder<ContactsResponse>;
using RemoveContactResponseBuilder = Builder<RemoveContactResponse>;

} // namespace api
