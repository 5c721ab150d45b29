/*
 * Prepares typed text for the gateway; the length limit counts characters before trimming, so two
 * letters after 63 spaces are refused.
 */
#include "features/accounts/domain/nickname_rules.h"
#include "features/users/domain/user_search.h"

namespace users {

std::optional<QString> UserSearchRules::normalize(const QString &text)
{
    if (text.size() > kMaxTypedLength)
        return std::nullopt;
    const QString trimmed = text.trimmed();
    if (!accounts::NicknameRules::validPrefix(trimmed))
        return std::nullopt;
    // UserSearchApi compares this text with lower-cased nicknames.
    return trimmed.toLower();
}

} // namespace users
