/*
 * Picks the label shown for a contact: a trimmed display name, or else the nickname, which is
 * returned untrimmed even when empty.
 */
#include "features/calls/group/screens/group_call_screen_context.h"

#include <QString>

namespace calls {

// A name such as "  Ann " yields "Ann"; one of spaces alone counts as absent.
std::string groupContactTitle(
    const std::optional<std::string> &displayName, const std::string &nickname)
{
    if (displayName) {
        const QString trimmed = QString::fromStdString(*displayName).trimmed();
        if (!trimmed.isEmpty())
            return trimmed.toStdString();
    }
    return nickname;
}

} // namespace calls
