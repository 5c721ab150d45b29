/*
 * Checks nicknames by length first and then by pattern. Each pattern must cover the whole text, so
 * one stray character anywhere refuses it. Stored names get a second, older pattern that new names
 * do not.
 */
#include "features/accounts/domain/nickname_rules.h"

#include <QRegularExpression>

namespace accounts {

namespace {

bool withinBounds(const QString &text)
{
    return text.size() >= 2 && text.size() <= 31 && !text.contains(u'\n');
}

bool matches(const QString &pattern, const QString &text)
{
    // Anchored on the whole text: "$" alone would also match before a final line feed.
    const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    return expression.match(text).hasMatch();
}

const QString kNew = QStringLiteral("[A-Za-z][A-Za-z0-9]*(?:[._-][A-Za-z0-9]+)*");
// Allows repeated and trailing underscores: "a__b" and "ab_" pass here but fail kNew.
const QString kOlder = QStringLiteral("[A-Za-z][A-Za-z0-9_]{1,30}");
// Accepts "ab.", which kNew refuses; "ab.." fails both.
const QString kPrefix = QStringLiteral("[A-Za-z][A-Za-z0-9]*(?:[._-][A-Za-z0-9]+)*[._-]?");

} // namespace

bool NicknameRules::valid(const QString &nickname)
{
    return withinBounds(nickname) && matches(kNew, nickname);
}

bool NicknameRules::validStored(const QString &nickname)
{
    return withinBounds(nickname) && (matches(kNew, nickname) || matches(kOlder, nickname));
}

bool NicknameRules::validPrefix(const QString &text)
{
    return withinBounds(text) && matches(kPrefix, text);
}

} // namespace accounts
