#pragma once

// What the group call screens read besides the controller: whether the active account is
// unlocked, the lock curtain, the own profile and the contact list. The app reads them from
// their holders; tests script their own.

#include <QObject>
#include <optional>
#include <string>
#include <vector>

namespace calls {

struct GroupCallContact
{
    std::string id;
    std::string nickname;
    std::optional<std::string> displayName;
    bool canMessage = false;
    std::optional<std::string> avatarId;
    bool operator==(const GroupCallContact &) const = default;
};

struct GroupCallContacts
{
    bool loading = false;
    bool failed = false;
    std::vector<GroupCallContact> list;
};

// The active account as its own tile draws it: the profile when loaded, else the account's
// stored names.
struct GroupCallOwnProfile
{
    std::string id;
    std::string nickname;
    std::optional<std::string> displayName;
    std::optional<std::string> avatarId;
};

class GroupCallScreenContext : public QObject
{
    Q_OBJECT

public:
    ~GroupCallScreenContext() override = default;

    // A valid PIN session of the active account exists.
    virtual bool unlocked() const = 0;
    virtual bool curtain() const = 0;
    virtual GroupCallOwnProfile own() const = 0;
    virtual GroupCallContacts contacts() const = 0;

signals:
    void changed();
};

// The display name when it holds more than white space, else the nickname.
std::string groupContactTitle(
    const std::optional<std::string> &displayName, const std::string &nickname);

} // namespace calls
