/*
 * Gives the emergency clients their checks around one HTTP call: whether the PIN session can be
 * used, which credential headers it yields, and how to read an answer's flags or a Base64 text.
 * sessionFault has to pass before authorisation, which dereferences the session without a null
 * test. Rejected input comes back as an enum value, an empty optional or false, so each client can
 * throw its own failure type.
 */
#include "features/emergency/data/emergency_client_call.h"

#include "core/encoding/base64.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/pin/application/pin_protocol_lease.h"
#include "features/pin/application/pin_session.h"

#include <algorithm>
#include <atomic>

namespace emergency::detail {
namespace {

bool emergencyId(const std::string &text)
{
    try {
        validateEmergencyId(text);
        return true;
    } catch (const core::Failure &) {
        return false;
    }
}

} // namespace

SessionFault sessionFault(const std::shared_ptr<pin::PinSession> &session)
{
    // Null is tested first because the later tests dereference the session, and the identity is
    // tested before its accountId is read.
    if (!session || !session->valid() || !session->identity()
        || session->identity()->accountId != session->accountId())
        return SessionFault::Closed;
    if (!emergencyId(session->identity()->accountId) || !emergencyId(session->identity()->deviceId))
        return SessionFault::Context;
    return SessionFault::None;
}

std::optional<core::HttpHeaders> authorisation(
    const std::shared_ptr<pin::PinSession> &session, const std::string &deviceSecret)
{
    core::HttpHeaders headers;
    headers.set("Authorization", "Bearer " + QByteArray::fromStdString(deviceSecret));
    const auto &lease = session->lease();
    // unprotected() is asked only when there is no lease; a lease that is present must carry a
    // usable grant.
    if (!lease) {
        if (!session->unprotected())
            return std::nullopt;
        return headers;
    }
    const auto &grant = lease->grant();
    if (grant.size() != 32
        || std::all_of(grant.view().begin(), grant.view().end(), [](auto b) { return b == 0; }))
        return std::nullopt;
    const auto text = core::base64::encode(grant.view());
    headers.set("X-Pin-Grant", QByteArray::fromStdString(text));
    return headers;
}

std::optional<AnswerFlags> readAnswerFlags(const std::optional<nlohmann::ordered_json> &body,
    std::optional<std::span<const std::string_view>> known)
{
    if (!body || !body->is_object())
        return std::nullopt;
    const auto ok = body->find("ok");
    if (ok == body->end() || !ok->is_boolean())
        return std::nullopt;
    AnswerFlags flags;
    flags.ok = ok->get<bool>();
    const auto errors = body->find("errors");
    if (errors != body->end() && !errors->is_null()) {
        if (!errors->is_object())
            return std::nullopt;
        for (const auto &[name, value] : errors->items()) {
            // An unlisted key is skipped before its type is tested: with known given, an extra
            // "x": 5 is ignored; without it, the whole answer is unreadable.
            if (known && std::find(known->begin(), known->end(), name) == known->end())
                continue;
            if (!value.is_boolean())
                return std::nullopt;
            if (value.get<bool>())
                flags.set.insert(name);
        }
    }
    return flags;
}

bool canonicalBase64(const std::string &text, std::size_t maximum, std::optional<std::size_t> exact)
{
    // A maximum of 32 allows 4 * (34 / 3) = 44 characters. Those can decode to 33 bytes, so the
    // decoded size is tested as well.
    if (text.empty() || text.size() > 4 * ((maximum + 2) / 3))
        return false;
    const auto bytes = core::base64::decode(text);
    return bytes && !bytes->empty() && bytes->size() <= maximum
        && (!exact || bytes->size() == *exact);
}

bool isConnectionKind(core::HttpFailureKind kind)
{
    return kind == core::HttpFailureKind::ConnectionTimeout
        || kind == core::HttpFailureKind::SendTimeout
        || kind == core::HttpFailureKind::ReceiveTimeout
        || kind == core::HttpFailureKind::ConnectionError;
}

// False when the failure carries no response, as there is no status to read.
bool isAuthorityStatus(const core::HttpFailure &failure)
{
    return failure.response()
        && (failure.response()->status == 401 || failure.response()->status == 403);
}

// The atomic counter hands out 1, 2, 3 and so on, so calls running at once get different markers
// and one call's interceptor ignores another's answer.
quint64 nextMarker()
{
    static std::atomic<quint64> next {1};
    return next++;
}

} // namespace emergency::detail
