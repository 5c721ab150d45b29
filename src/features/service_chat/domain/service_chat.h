/*
 * Holds plain values that pass from the server client to the controller and the screen. Cards and
 * summaries compare member by member, so two are equal only when every field agrees.
 */
#pragma once

// The app's records of the service chat stream and its one failure.

#include "core/failure/failure.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace service_chat {

using Json = nlohmann::ordered_json;

class ServiceChatFailure : public core::Failure
{
public:
    ServiceChatFailure()
        : core::Failure("Не удалось загрузить служебный чат. Проверьте связь и повторите попытку.",
            "service-chat")
    { }
};

// The API conversion fills this struct by position, so a member added or moved here must be
// matched there.
struct ServiceCard
{
    std::string id;
    std::string type;
    std::string deviceId;
    std::string deviceName;
    std::string platform;
    std::int64_t sequence = 0;
    std::int64_t version = 0;
    core::UtcTime time;
    std::optional<core::UtcTime> lockedUntil;
    bool unread = false;

    // Both the version and the type must be known: a "device.connected" card with version 2 offers
    // no action.
    bool hasDeviceAction() const
    {
        return version == 1 && (type == "device.connected" || type == "device.pin-locked");
    }
    Json toJson() const;
    // Throws core::FormatError for a value of the wrong type or an unreadable time.
    static ServiceCard fromJson(const Json &object);
    bool operator==(const ServiceCard &) const = default;
};

// Filled by position too, so keep the order of the members in step with the API conversion.
struct ServiceSummary
{
    bool visible = false;
    bool historyAvailable = false;
    std::int64_t unreadCount = 0;
    std::int64_t latestSequence = 0;
    std::int64_t liveAfter = 0;
    std::int64_t deletedThrough = 0;
    std::int64_t readThrough = 0;
    std::int64_t pendingThrough = 0;
    // Empty when the answer carried no latest card.
    std::optional<ServiceCard> latest;

    bool operator==(const ServiceSummary &) const = default;
};

struct ServicePage
{
    std::vector<ServiceCard> cards;
    std::int64_t next = 0;
    bool hasMore = false;
    ServiceSummary summary;
};

struct SecurityNotice
{
    std::int64_t through = 0;
    std::string type;
};

} // namespace service_chat
