// The server's one-to-one call operations as the call controller sees them: small outcomes in
// place of the answers' flags, and a CallFailure with a ready message for every failed request.
// It carries texts call crypto has already sealed; it never sees a key or a plaintext.
#pragma once

#include "core/state/provider.h"

#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace calls {

enum class StartCallOutcome { started, busy, unavailable };

enum class AcceptCallOutcome { accepted, answeredElsewhere, notFound };

// One relay or STUN server as the server hands it out for one call; never stored.
struct IceServerConfig
{
    std::vector<std::string> urls;
    std::string username;
    std::string credential;

    bool operator==(const IceServerConfig &) const = default;
};

struct IceServersResult
{
    std::vector<IceServerConfig> servers; // in the server's order; may be empty
    StartCallOutcome outcome = StartCallOutcome::unavailable;

    bool operator==(const IceServersResult &) const = default;
};

// The pending incoming call: ids checked, the offer (plain or wrapped) as the server gave it.
struct IncomingCallInfo
{
    std::string callId;
    std::string peerId; // the caller
    std::string offer;

    bool operator==(const IncomingCallInfo &) const = default;
};

// Every operation fails with CallFailure: "Сервер не подтвердил аккаунт." (401), "Слишком много
// запросов. Подождите минуту." (429) or "Нет связи с сервером." (any other failure of the
// request). Nothing is retried here: a failure reaches the caller, which owns the retries and
// their time limits.
class CallsGateway
{
public:
    virtual ~CallsGateway() = default;

    // Fails with "Сервер не ответил." when the answer has no body.
    virtual QCoro::Task<StartCallOutcome> start(
        std::string callId, std::string peerId, std::string offer)
        = 0;
    // The caller names the peer when placing a call and leaves it out when accepting one.
    // Fails with "Сервер не ответил." when the answer has no body.
    virtual QCoro::Task<IceServersResult> iceServers(
        std::string callId, std::optional<std::string> peerId = std::nullopt)
        = 0;
    // Nothing when no call is pending, and also when the server's ids are malformed.
    virtual QCoro::Task<std::optional<IncomingCallInfo>> incoming() = 0;
    virtual QCoro::Task<AcceptCallOutcome> accept(std::string callId, std::string answer) = 0;
    // True only when the server confirmed it took the frame: a failed request fails, so it is
    // never reported as sent.
    virtual QCoro::Task<bool> frame(std::string callId, std::string data) = 0;
    // Completes only when the request went through (the answer is not read); a failed request
    // fails.
    virtual QCoro::Task<void> end(std::string callId, std::string reason) = 0;
};

// The gateway of the active account on the shared HTTP client, rebuilt when either changes.
// Reading it without an active account fails with CallFailure "Сначала завершите регистрацию.".
extern const core::state::Provider<CallsGateway> callsGatewayProvider;

} // namespace calls
