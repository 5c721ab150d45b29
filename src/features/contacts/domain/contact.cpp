/*
 * Picks a person's title: "  abc " gives "abc", a blank name gives the nickname.
 */
#include "features/contacts/domain/contact.h"

namespace contacts {

QString contactTitle(const std::optional<QString> &displayName, const QString &nickname)
{
    const QString trimmed = displayName ? displayName->trimmed() : QString();
    return trimmed.isEmpty() ? nickname : trimmed;
}

} // namespace contacts
