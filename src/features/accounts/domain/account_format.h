#pragma once

// The details of the format errors of stored account data. Callers branch on them only in
// tests; the user sees the controller's own texts.

namespace accounts::format {

inline constexpr const char *kInvalidAccount = "Invalid account";
inline constexpr const char *kUnknownVersion = "Unknown account version";
inline constexpr const char *kInvalidPhase = "Invalid account phase";
inline constexpr const char *kInvalidFields = "Invalid account fields";
inline constexpr const char *kInvalidTimestamp = "Invalid account timestamp";
inline constexpr const char *kMigrationUnverified = "Не удалось проверить миграцию хранилища.";
inline constexpr const char *kAccountUnverified = "Не удалось проверить запись аккаунта.";
inline constexpr const char *kAccountReplaced = "Нельзя заменить сохранённый аккаунт.";
inline constexpr const char *kBadLogoutAccount = "Некорректный аккаунт для выхода.";
inline constexpr const char *kLogoutUnverified = "Не удалось сохранить начало выхода.";
inline constexpr const char *kLogoutMarkerDamaged = "Маркер выхода повреждён.";
inline constexpr const char *kActivationUnverified = "Не удалось проверить запись активации.";
inline constexpr const char *kAccountSurvived = "Не удалось удалить данные аккаунта.";
inline constexpr const char *kLogoutSurvived = "Не удалось завершить выход.";

} // namespace accounts::format
