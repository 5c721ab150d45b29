#include "features/accounts/domain/registration_rules.h"

#include "features/accounts/domain/account_texts.h"
#include "features/accounts/domain/nickname_rules.h"

namespace accounts {

namespace {

bool isTrimmed(QChar c)
{
    // QChar::isSpace is the White_Space set; the byte-order mark is pasted in often enough.
    return c.isSpace() || c.unicode() == 0xfeff;
}

bool isControl(char16_t unit)
{
    return unit <= 0x1f || (unit >= 0x7f && unit <= 0x9f);
}

} // namespace

QString RegistrationRules::trim(const QString &raw)
{
    qsizetype begin = 0;
    qsizetype end = raw.size();
    while (begin < end && isTrimmed(raw[begin]))
        ++begin;
    while (end > begin && isTrimmed(raw[end - 1]))
        --end;
    return raw.mid(begin, end - begin);
}

std::optional<QString> RegistrationRules::nicknameError(const QString &raw)
{
    const QString nickname = trim(raw);
    if (nickname.toLower() == QStringLiteral("vesk"))
        return texts::kReservedNicknameField;
    if (NicknameRules::valid(nickname))
        return std::nullopt;
    return texts::kNicknameRule;
}

std::optional<QString> RegistrationRules::displayNameError(const QString &raw)
{
    if (trim(raw).size() > kMaxDisplayNameLength)
        return texts::kDisplayNameRule;
    // Controls are checked on the untrimmed text: a trailing line feed is refused, not hidden.
    for (const QChar c : raw) {
        if (isControl(c.unicode()))
            return texts::kDisplayNameRule;
    }
    return std::nullopt;
}

std::optional<QString> RegistrationRules::normalizeDisplayName(const QString &raw)
{
    QString trimmed = trim(raw);
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

} // namespace accounts
