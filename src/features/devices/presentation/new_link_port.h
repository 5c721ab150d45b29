#pragma once

// What the new device's session screen needs of the program: the link created or joined with
// fresh keys, polling, and the finish (identity, payload, completion, this device's protection,
// the stored account and the open session). The app fills it; tests hand in fakes.

#include "api/model/device_links.h"
#include "pin_setup_port.h"

#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace devices {

struct NewLinkOpened
{
    api::LinkStatus status;
    std::string pollSecret;
    std::string ownKey;
    // Known at once when the code was scanned.
    std::optional<std::string> existingKey;
    // The code to show; empty when this device scanned one.
    std::string qrText;
};

// Shows this device's protection dialog over the screen; true when it closed with an access.
using ChooseProtection = std::function<QCoro::Task<bool>(PinSetupPort)>;

struct NewLinkPort
{
    std::function<QCoro::Task<NewLinkOpened>(std::string name, std::optional<std::string> scanned)>
        start;
    std::function<QCoro::Task<api::LinkStatus>(std::string linkId, std::string pollSecret)> poll;
    std::function<void(const api::LinkStatus &status, const std::string &ownKey,
        const std::optional<std::string> &existingKey)>
        requireKeys;
    // Six digits for this device's key first and the existing device's second.
    std::function<QString(
        const std::string &linkId, const std::string &ownKey, const std::string &existingKey)>
        safetyCode;
    // `check` throws once the finish must give up (the screen went); `protect` asks the user how
    // this device is protected.
    std::function<QCoro::Task<void>(api::LinkStatus approved, std::string pollSecret,
        std::string name, std::function<void()> check, ChooseProtection protect)>
        finish;
    // A device identity exists: leaving asks first.
    std::function<bool()> hasIdentity;
    std::function<void()> forgetIdentity;
    // Not awaited: the screen is going.
    std::function<void(std::string linkId, std::string pollSecret)> cancel;
    std::function<void()> release;
};

} // namespace devices
