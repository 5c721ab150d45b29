#pragma once

// The account area's fixed Russian texts, in one place because the rules, the gateway and the
// controller share several of them.

#include <QString>

namespace accounts::texts {

inline const QString kReservedNicknameField
    = QStringLiteral("Ник Vesk зарезервирован для служебного чата.");
inline const QString kNicknameRule
    = QStringLiteral("Ник: 2–31 символ, первая — латинская буква. Буквы и цифры можно разделять "
                     "одним символом . - или _.");
inline const QString kDisplayNameRule
    = QStringLiteral("Имя слишком длинное или содержит управляющие символы.");

} // namespace accounts::texts
