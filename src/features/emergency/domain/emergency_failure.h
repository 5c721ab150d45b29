#pragma once

// The failures of emergency key custody. Each carries the ready Russian text that screens show
// unchanged; callers branch on the type and the flags, never on the text.

#include "core/failure/failure.h"

#include <cstdint>
#include <string>

namespace emergency {

// Malformed or unacceptable emergency data: identifiers, keys, declarations, certificates,
// frames. Unlike core::FormatError each emergency format fixes its own user text; the detail is
// for logs.
class EmergencyFormatError : public core::Failure
{
public:
    explicit EmergencyFormatError(std::string message, std::string detail = {})
        : core::Failure(std::move(message), "format")
        , m_detail(std::move(detail))
    { }
    const std::string &detail() const { return m_detail; }

private:
    std::string m_detail;
};

inline constexpr const char *kInvalidEmergencyId = "Неверный идентификатор настроек тревоги.";
inline constexpr const char *kInvalidOwnKeys = "Повреждены собственные аварийные ключи.";
inline constexpr const char *kInvalidSharedKeys = "Повреждён общий аварийный материал QR.";
inline constexpr const char *kUnconfirmedKeys = "Не подтверждены аварийные ключи.";
inline constexpr const char *kBrokenRotation
    = "Не подтверждён непрерывный архив получательских ключей.";
inline constexpr const char *kInvalidDeclarationFrame = "Неверная аварийная декларация.";

// A declaration a peer sent that breaks the pinning rules; the record stays unchanged and the
// chat engine drops the declaration.
class EmergencyDeclarationRejected : public EmergencyFormatError
{
public:
    explicit EmergencyDeclarationRejected(std::string detail = {})
        : EmergencyFormatError("Не подтверждена входящая аварийная декларация.", std::move(detail))
    { }
};

class EmergencyPrivateStoreFailure : public core::Failure
{
public:
    EmergencyPrivateStoreFailure()
        : core::Failure(
            "Не удалось открыть аварийный материал устройства.", "emergencyPrivateStore")
    { }
};

class EmergencyTrustStoreFailure : public core::Failure
{
public:
    static constexpr std::uint32_t kWritten = 1;

    // `written`: the entry already holds the new, complete record (a condition turned false only
    // after the write), so the caller must not take the failure for "nothing applied".
    explicit EmergencyTrustStoreFailure(bool written = false)
        : core::Failure("Не удалось подтвердить сохранённые аварийные ключи.",
            "emergencyTrustStore", written ? kWritten : 0)
    { }
    bool written() const { return hasFlag(kWritten); }
};

class EmergencyAccountSnapshotFailure : public core::Failure
{
public:
    EmergencyAccountSnapshotFailure()
        : core::Failure("Не подтверждён общий аварийный snapshot.", "emergencyAccountSnapshot")
    { }
};

class EmergencyKeysFailure : public core::Failure
{
public:
    static constexpr std::uint32_t kAuthorityRequired = 1;

    explicit EmergencyKeysFailure(std::string message, bool authorityRequired = false)
        : core::Failure(
            std::move(message), "emergencyKeys", authorityRequired ? kAuthorityRequired : 0)
    { }
    bool authorityRequired() const { return hasFlag(kAuthorityRequired); }
};

class EmergencyAccountStoreFailure : public core::Failure
{
public:
    static constexpr std::uint32_t kNetwork = 1;
    static constexpr std::uint32_t kAuthorityRequired = 2;
    static constexpr std::uint32_t kVersionConflict = 4;
    static constexpr std::uint32_t kKeyChanged = 8;

    explicit EmergencyAccountStoreFailure(std::string message, std::uint32_t flags = 0)
        : core::Failure(std::move(message), "emergencyAccountStore", flags)
    { }
    bool network() const { return hasFlag(kNetwork); }
    bool authorityRequired() const { return hasFlag(kAuthorityRequired); }
    bool versionConflict() const { return hasFlag(kVersionConflict); }
    bool keyChanged() const { return hasFlag(kKeyChanged); }
};

class EmergencyAccountSyncFailure : public core::Failure
{
public:
    EmergencyAccountSyncFailure()
        : core::Failure("Не удалось синхронизировать аварийные ключи.", "emergencyAccountSync")
    { }
};

class EmergencyAccountRestoreFailure : public core::Failure
{
public:
    EmergencyAccountRestoreFailure()
        : core::Failure("Не удалось восстановить общие аварийные ключи.", "emergencyAccountRestore")
    { }
};

class EmergencyBootstrapFailure : public core::Failure
{
public:
    static constexpr std::uint32_t kLinkRequired = 1;

    explicit EmergencyBootstrapFailure(bool linkRequired = false)
        : core::Failure(linkRequired ? "Подключите аварийные ключи от собственного устройства."
                                     : "Не удалось подготовить аварийные ключи.",
            "emergencyBootstrap", linkRequired ? kLinkRequired : 0)
    { }
    bool linkRequired() const { return hasFlag(kLinkRequired); }
};

class EmergencyOwnSetupFailure : public core::Failure
{
public:
    EmergencyOwnSetupFailure()
        : core::Failure("Не удалось подготовить аварийные ключи.", "emergencyOwnSetup")
    { }
};

// The inbox client's failure: `authority` when the PIN session or its grant is missing or was
// refused, `notFound` when the server does not know the alert.
class EmergencyInboxFailure : public core::Failure
{
public:
    static constexpr std::uint32_t kAuthority = 1;
    static constexpr std::uint32_t kNotFound = 2;

    explicit EmergencyInboxFailure(std::string message, std::uint32_t flags = 0)
        : core::Failure(std::move(message), "emergencyInbox", flags)
    { }
    bool authority() const { return hasFlag(kAuthority); }
    bool notFound() const { return hasFlag(kNotFound); }
};

// Every verification or decryption failure of one alert; the detail is for logs.
class EmergencyAlertRejected : public core::Failure
{
public:
    explicit EmergencyAlertRejected(std::string detail = {})
        : core::Failure("Тревога не подтверждена.", "emergencyAlertRejected")
        , m_detail(std::move(detail))
    { }
    const std::string &detail() const { return m_detail; }

private:
    std::string m_detail;
};

} // namespace emergency
