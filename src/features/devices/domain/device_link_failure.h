#pragma once

// The failures of device linking. A DeviceLinkFailure carries the ready Russian text the link
// screens show unchanged; malformed link data raises core::FormatError whose detail is the
// format's own text, and the screens show their generic text for it, so a forged payload never
// tells which check it failed.

#include "core/failure/failure.h"

#include <stdexcept>
#include <string>

namespace devices {

class DeviceLinkFailure : public core::Failure
{
public:
    explicit DeviceLinkFailure(std::string message)
        : core::Failure(std::move(message), "deviceLink")
    { }
};

// A sealed payload that does not authenticate: another link secret, link id or key on either
// side, or a forgery.
class DeviceLinkAuthenticationError : public std::runtime_error
{
public:
    DeviceLinkAuthenticationError()
        : std::runtime_error("device link payload failed authentication")
    { }
};

namespace link_text {
inline constexpr const char *kNotLinkQr = "Это не QR-код подключения Vesk.";
inline constexpr const char *kInvalidLinkId = "Неверный идентификатор подключения.";
inline constexpr const char *kInvalidPublicKey = "Неверный открытый ключ.";
inline constexpr const char *kInvalidLinkSecret = "Неверный секрет подключения.";
inline constexpr const char *kBrokenPayload = "Нагрузка повреждена.";
inline constexpr const char *kBrokenAccountData = "Данные аккаунта повреждены.";
inline constexpr const char *kBrokenHistoryKey = "Ключ истории повреждён.";
inline constexpr const char *kBrokenEmergencyKeys = "Аварийные ключи подключения повреждены.";
} // namespace link_text

} // namespace devices
