#pragma once

// Where the account's shared request-key record is kept: an encrypted state of the account's
// history whose peer is the account itself. App links it to the history; this area sees only
// this port.

#include "core/failure/failure.h"
#include "core/state/provider.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>

namespace contact_requests {

// A state as the server holds it; `sealed` is the Base64 text.
struct SharedKeyState
{
    std::string peerId;
    std::int64_t generation = 0;
    std::int64_t revision = 0;
    std::int64_t sequence = 0;
    std::string sealed;
};

// A write refused because another device wrote first.
class SharedKeysConflict : public core::Failure
{
public:
    explicit SharedKeysConflict(std::string message)
        : core::Failure(std::move(message), "sharedKeysConflict")
    { }
};

// The open history key of one generation.
class RequestKeySeal
{
public:
    virtual ~RequestKeySeal() = default;
    virtual std::int64_t generation() const = 0;
    virtual std::string seal(const std::string &peerId, const nlohmann::ordered_json &state) = 0;
    virtual nlohmann::ordered_json open(const std::string &peerId, std::string_view sealed) = 0;
};

class RequestKeySharing
{
public:
    virtual ~RequestKeySharing() = default;
    // Waits for the account's history key.
    virtual QCoro::Task<std::shared_ptr<RequestKeySeal>> key() = 0;
    virtual QCoro::Task<std::optional<SharedKeyState>> state(std::string peerId) = 0;
    // A conflict fails with SharedKeysConflict; other failures pass unchanged.
    virtual QCoro::Task<SharedKeyState> put(std::string peerId, std::int64_t generation,
        std::int64_t expectedRevision, std::string sealed)
        = 0;
};

// Installed by App; reading it before fails.
extern const core::state::Provider<RequestKeySharing> requestKeySharingProvider;

} // namespace contact_requests
