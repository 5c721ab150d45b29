#pragma once

#include <QString>

namespace accounts {

// What a nickname may be. Lengths count UTF-16 code units.
class NicknameRules
{
public:
    NicknameRules() = delete;

    // The rule for new nicknames: a Latin letter, then letters and digits in groups joined by
    // single ".", "-" or "_".
    static bool valid(const QString &nickname);
    // New-rule names, or names of the older rule (letter, then letters, digits or "_"): what
    // stored data and contact lists may hold.
    static bool validStored(const QString &nickname);
    // Whether a search text can begin a nickname: as valid(), with one joiner allowed last.
    static bool validPrefix(const QString &text);
};

} // namespace accounts
