#pragma once

#include "core/events/event_timers.h"

#include <QSslConfiguration>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

namespace core {

// One event: a JSON object with "version" 1 and (usually) a "type".
using Event = nlohmann::json;
using EventCallback = std::function<void(const Event &)>;
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

struct EventConnectionOptions
{
    // Trust settings: only development builds and tests set them (to trust their server's CA).
    std::optional<QSslConfiguration> tls;
    std::shared_ptr<EventTimers> timers; // Qt timers when empty
    RandomFill random; // the system's secure source when empty
};

// The live event socket of one owner on "/api/v1/events": authorised with the device secret,
// kept open with pings, reopened with back-off whenever it ends. Accepted frames reach the
// callback in arrival order on the main loop; after every loss of a current connection the
// callback gets {"version":1,"type":"disconnected"}. Owners never share an instance.
class EventConnection
{
public:
    // Characters as UTF-16 code units.
    static constexpr std::uint64_t kMaxFrameCharacters = 100'000;
    static constexpr std::chrono::milliseconds kConnectTimeout {10'000};
    static constexpr std::chrono::milliseconds kUpgradeTimeout {15'000};
    static constexpr std::chrono::milliseconds kPingInterval {20'000};

    EventConnection(QString apiOrigin, std::string deviceSecret, EventCallback callback,
        EventConnectionOptions options = {});
    ~EventConnection();
    EventConnection(const EventConnection &) = delete;
    EventConnection &operator=(const EventConnection &) = delete;

    // Connects unless already started; returns at once.
    void start();
    // Ends everything at once; nothing is delivered after it returns. May be started again.
    void stop();
    bool isStarted() const;
    // Ends of current connections since the last "ready".
    int failureCount() const;

    // 2^min(failures, 6) seconds, at most 60, plus the jitter (0..999 ms).
    static std::chrono::milliseconds backoffDelay(int failures, std::uint32_t jitterMs);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace core
