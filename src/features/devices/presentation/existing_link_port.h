#pragma once

// What the existing device's link screen needs of the program: the source checks, the chat
// preparation and the link with its fresh keys, polling, the approval with the sealed account,
// and the clean-up. The app fills it; tests hand in fakes.

#include "api/model/device_links.h"

#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace devices {

// A link this device created and shows as a QR code.
struct ExistingLinkStart
{
    api::LinkStatus status;
    std::string ownKey; // Base64, as the code shows it
    std::string qrText; // "vesk-link:v2:…" with the link secret
};

struct ExistingLinkPort
{
    // Everything before the code shows; DeviceLinkFailure and others thrown.
    std::function<QCoro::Task<ExistingLinkStart>()> start;
    std::function<QCoro::Task<api::LinkStatus>(std::string linkId)> poll;
    // The pinned keys must still be the status's.
    std::function<void(const api::LinkStatus &status, const std::optional<std::string> &newKey,
        const std::string &ownKey)>
        requireKeys;
    // Seals the account for the pinned new key and sends it, with the source checks around it.
    std::function<QCoro::Task<api::LinkStatus>(api::LinkStatus status, std::string newKey)> approve;
    // Awaited on "Отклонить"; only started when the screen closes.
    std::function<QCoro::Task<void>(std::string linkId)> cancel;
    // Six digits for the new key first and this device's key second.
    std::function<QString(
        const std::string &linkId, const std::string &newKey, const std::string &ownKey)>
        safetyCode;
    // The device list holder is reset: a device was added.
    std::function<void()> devicesChanged;
    // The screen goes: the key pair and anything an approval holds are wiped.
    std::function<void()> release;
};

} // namespace devices
