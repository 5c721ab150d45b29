#pragma once

// What the receiving side knows of alerts: one validated inbox entry, a page of them, an opened
// alert as the screens show it, and what a receive leaves behind.

#include "core/time/utc_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emergency {

struct EmergencyInboxItem
{
    std::string alertId;
    std::string senderId;
    std::string senderDeviceId;
    core::UtcTime acceptedAt;
    std::int64_t sequence = 0;
    std::int64_t settingsRevision = 0;
    std::int64_t signerSerial = 0;
    std::int64_t keyVersion = 0;
    std::int64_t signalType = 0;
    std::optional<std::string> ciphertext;
    std::optional<std::string> manifest;
    std::optional<std::string> signature;
    std::optional<std::string> signerPublicKey;
    std::optional<std::string> signerCertificate;
    std::int64_t signerRootVersion = 0;
    std::optional<std::string> signerRootSignature;
    bool saved = false;
    bool deleted = false;

    bool operator==(const EmergencyInboxItem &) const = default;
};

struct EmergencyInboxPage
{
    std::vector<EmergencyInboxItem> items; // in sequence order
    std::int64_t inboxCursor = 0;
    bool hasMore = false;

    bool operator==(const EmergencyInboxPage &) const = default;
};

struct EmergencyAlert
{
    std::string id;
    std::string sender;
    core::UtcTime acceptedAt;
    core::UtcTime receivedAt;
    std::string instruction;

    // The earlier of the two: a sender's clock cannot push an alert ahead of its receipt.
    core::UtcTime time() const { return acceptedAt < receivedAt ? acceptedAt : receivedAt; }
    bool operator==(const EmergencyAlert &) const = default;
};
using EmergencyAlertList = std::vector<EmergencyAlert>;

struct EmergencyReceiveResult
{
    EmergencyAlertList alerts;
    std::int64_t inboxCursor = 0;
    bool more = false; // work remains: an alert waits for its sender, or a deletion is pending
};

} // namespace emergency
