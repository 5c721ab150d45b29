#pragma once

#include "core/failure/failure.h"
#include "core/time/utc_time.h"

#include <QString>
#include <optional>

namespace contacts {

// One entry of the contact list, built only from a server entry that passed its checks.
struct Contact
{
    QString id;
    QString nickname;
    std::optional<QString> displayName; // at most 64 UTF-16 code units
    bool canMessage = false; // both sides hold a live consent
    std::optional<QString> consentId; // present whenever canMessage is true
    std::optional<QString> avatarId;
    std::optional<core::UtcTime> addedAt;

    bool operator==(const Contact &) const = default;
};

// The one rule for a person's title everywhere: the display name without surrounding white
// space when that leaves something, otherwise the nickname.
QString contactTitle(const std::optional<QString> &displayName, const QString &nickname);

// The failure of contacts and contact requests: a ready message, the server's code and the time
// before which a retry is pointless (the last two only from the request client).
class ContactFailure : public core::Failure
{
public:
    explicit ContactFailure(std::string message, std::optional<std::string> serverCode = {},
        std::optional<core::UtcTime> retryAt = {})
        : core::Failure(std::move(message), "contacts")
        , m_serverCode(std::move(serverCode))
        , m_retryAt(retryAt)
    { }
    const std::optional<std::string> &serverCode() const { return m_serverCode; }
    const std::optional<core::UtcTime> &retryAt() const { return m_retryAt; }

private:
    std::optional<std::string> m_serverCode;
    std::optional<core::UtcTime> m_retryAt;
};

} // namespace contacts
