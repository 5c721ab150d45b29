/*
 * Checks the rules for nicknames, display names and account ids with tables of inputs and expected
 * answers. The rules keep no state, so the rows are independent, and SCOPED_TRACE names the row
 * that fails. Nicknames are judged both by the plain predicates and by the registration form,
 * which trims the text first and answers with a message.
 */
#include "features/accounts/domain/account_id.h"
#include "features/accounts/domain/nickname_rules.h"
#include "features/accounts/domain/registration_rules.h"

#include <gtest/gtest.h>

using accounts::NicknameRules;
using accounts::RegistrationRules;

namespace {

// The messages are spelled out in full, so a change of wording in the rules fails these tests.
const QString kRuleText = QStringLiteral("Ник: 2–31 символ, первая — латинская буква. Буквы и "
                                         "цифры можно разделять одним символом . - или _.");
const QString kReserved = QStringLiteral("Ник Vesk зарезервирован для служебного чата.");
const QString kNameText = QStringLiteral("Имя слишком длинное или содержит управляющие символы.");

} // namespace

TEST(NicknameRules, JudgeNewStoredAndPrefixForms)
{
    // The three answers differ on separators. "a." cannot be a whole name but passes as a prefix,
    // since "a.b" may follow, while "a.." fails because separators may not touch. "a_" and "a__b"
    // pass only as stored names, whose rule is looser about underscores. "a" fails all three, so
    // even a prefix needs two characters.
    const struct
    {
        QString text;
        bool valid, stored, prefix;
    } cases[] = {
        {"ab", true, true, true},
        {"a", false, false, false},
        {QString(31, u'a'), true, true, true},
        {QString(32, u'a'), false, false, false},
        {"a.b-c_d", true, true, true},
        {"a..b", false, false, false},
        {"a._b", false, false, false},
        {"a.", false, false, true},
        {"a-", false, false, true},
        {"a..", false, false, false},
        {"1abc", false, false, false},
        {"a_", false, true, true},
        {"a__b", false, true, false},
        {"ab\n", false, false, false}, // "$" alone would let the line feed through
        {"a\nb", false, false, false},
        {"ab ", false, false, false},
        {"Привет", false, false, false},
        {"A9", true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(NicknameRules::valid(c.text), c.valid);
        EXPECT_EQ(NicknameRules::validStored(c.text), c.stored);
        EXPECT_EQ(NicknameRules::validPrefix(c.text), c.prefix);
    }
}

TEST(RegistrationRules, GiveTheFormMessages)
{
    // An empty optional means no error. The form trims before it judges, so spaces around a name
    // pass here although NicknameRules refuses "ab " as it stands. The reserved word is compared
    // as a whole and without regard to case.
    const struct
    {
        const char *why;
        QString nickname;
        std::optional<QString> error;
    } nicknames[] = {
        {"a good name, trimmed", "  alice.b  ", std::nullopt},
        {"the reserved word", "vesk", kReserved},
        {"the reserved word in any case, with spaces", " VeSk\t", kReserved},
        {"the reserved word followed by a digit is an ordinary name", "vesk1", std::nullopt},
        {"a bad name", "a..b", kRuleText},
        {"empty", "", kRuleText},
    };
    for (const auto &c : nicknames) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(RegistrationRules::nicknameError(c.nickname), c.error);
    }

    // Length is counted after trimming and in characters: 64 letters pass with four spaces around
    // them, although each letter takes two bytes in UTF-8. Control characters are looked for
    // before trimming, otherwise the line feed after "Alice" would vanish unnoticed. U+00A0 comes
    // right after the C1 range, which ends at U+009F, and marks that border.
    const struct
    {
        const char *why;
        QString name;
        std::optional<QString> error;
    } names[] = {
        {"empty passes", "", std::nullopt},
        {"64 letters with spaces around", "  " + QString(64, u'я') + "  ", std::nullopt},
        {"65 letters", QString(65, u'я'), kNameText},
        {"a line feed at the end", "Alice\n", kNameText},
        {"a tab at the start", "\tAlice", kNameText},
        {"DEL", QString("Al") + QChar(0x7f) + "ice", kNameText},
        {"a C1 control", QString("Al") + QChar(0x9f), kNameText},
        {"U+00A0 is space, not control", QString(QChar(0xa0)) + "Alice", std::nullopt},
    };
    for (const auto &c : names) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(RegistrationRules::displayNameError(c.name), c.error);
    }

    // QString::trimmed alone would not be enough here: Qt does not count U+FEFF as a space, so it
    // would stop at the first character.
    EXPECT_EQ(RegistrationRules::normalizeDisplayName(QString(QChar(0xfeff)) + " Alice \u3000"),
        QStringLiteral("Alice"));
    // A name of nothing but spaces becomes no name at all, not an empty one.
    EXPECT_EQ(RegistrationRules::normalizeDisplayName(QStringLiteral(" \u2003 ")), std::nullopt);
}

TEST(AccountId, AcceptsOnlyCanonicalVersionFourIdentifiers)
{
    // The third group must begin with the version digit 4, and the fourth with a variant digit
    // such as a or b; c is refused. Case and hyphens count as well: the same digits in upper case
    // or without hyphens are not accepted.
    const struct
    {
        const char *text;
        bool valid;
    } cases[] = {
        {"3f0c1a52-9b8e-4c1d-a2f3-0e4b5c6d7e8f", true},
        {"3f0c1a52-9b8e-4c1d-b2f3-0e4b5c6d7e8f", true},
        {"3F0C1A52-9B8E-4C1D-A2F3-0E4B5C6D7E8F", false},
        {"00000000-0000-0000-0000-000000000000", false},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", false},
        {"3f0c1a52-9b8e-1c1d-a2f3-0e4b5c6d7e8f", false}, // version 1
        {"3f0c1a52-9b8e-4c1d-c2f3-0e4b5c6d7e8f", false}, // another variant
        {"3f0c1a529b8e4c1da2f30e4b5c6d7e8f", false},
        {"3f0c1a52-9b8e-4c1d-a2f3-0e4b5c6d7e8f\n", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(accounts::isValidAccountId(c.text), c.valid);
    }
}
