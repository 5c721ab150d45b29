#pragma once

#include "core/failure/failure.h"

#include <QString>
#include <optional>
#include <vector>

namespace users {

// One user an answer named, after its checks.
struct FoundUser
{
    QString id;
    QString nickname; // as received
    std::optional<QString> displayName;
    std::optional<QString> avatarId;
    // The searching user's relationship to this one: "none", "blocked", "incoming",
    // "outgoing", "accepted" or whatever else the server said.
    QString relationship;

    bool operator==(const FoundUser &) const = default;
};

struct UserSearchPage
{
    std::vector<FoundUser> users; // the server's order, at most 20
    bool hasMore = false;

    bool operator==(const UserSearchPage &) const = default;
};

struct UserSearchState
{
    QString query; // as typed
    bool busy = false;
    std::optional<UserSearchPage> page;
    std::optional<QString> error;

    bool operator==(const UserSearchState &) const = default;
};

class UserSearchFailure : public core::Failure
{
public:
    explicit UserSearchFailure(std::string message)
        : core::Failure(std::move(message), "userSearch")
    { }
};

// The rule of the search text: at most 64 characters; trimmed, it must be able to begin a
// nickname (2 to 31 characters); sent in lower case. None when it cannot be searched.
class UserSearchRules
{
public:
    UserSearchRules() = delete;
    static constexpr int kMaxTypedLength = 64;
    static constexpr int kMaxResults = 20;
    static std::optional<QString> normalize(const QString &text);
};

} // namespace users
