#pragma once

#include <QString>
#include <optional>

namespace accounts {

// The registration form's checks, with the texts the form shows. Pure.
class RegistrationRules
{
public:
    RegistrationRules() = delete;

    static std::optional<QString> nicknameError(const QString &raw);
    static std::optional<QString> displayNameError(const QString &raw);
    // The trimmed text, or nullopt when nothing is left.
    static std::optional<QString> normalizeDisplayName(const QString &raw);
    // Trims Unicode white space and U+FEFF at both ends.
    static QString trim(const QString &raw);

    static constexpr int kMaxDisplayNameLength = 64;
};

} // namespace accounts
