#pragma once

// What the two emergency clients share: the PIN session check, the authorisation headers, the
// reading of an answer's "ok" and error flags, and the one place where a client's answer check
// runs: a response interceptor of the shared HTTP client, installed for one call and acting only
// on the answer that carries that call's own marker.

#include "api/operations/response.h"
#include "core/network/http_client.h"

#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace pin {
class PinSession;
}

namespace emergency::detail {

// What is wrong with the session for an emergency call, in the order it is checked.
enum class SessionFault {
    None,
    Closed, // not valid, or without an identity of its own account
    Context, // account or device id that is not an emergency identifier
};
SessionFault sessionFault(const std::shared_ptr<pin::PinSession> &session);

// "Authorization" and, when the lease holds one, "X-Pin-Grant". None when a grant is needed but
// missing or unusable (not 32 bytes, all zero) and the session is not an unprotected one.
std::optional<core::HttpHeaders> authorisation(
    const std::shared_ptr<pin::PinSession> &session, const std::string &deviceSecret);

// "ok" and the set flags of a raw answer; none when the body is not an object with a boolean
// "ok", or "errors" is neither absent, null nor an object of booleans only. Given the keys of the
// answer's errors record, only those must be booleans and other keys, as a later server may add,
// are passed over.
struct AnswerFlags
{
    bool ok = false;
    std::set<std::string> set;
    bool only(const std::string &flag) const { return set.size() == 1 && set.contains(flag); }
    bool has(const std::string &flag) const { return set.contains(flag); }
};
std::optional<AnswerFlags> readAnswerFlags(const std::optional<nlohmann::ordered_json> &body,
    std::optional<std::span<const std::string_view>> known = std::nullopt);

// The keys of a record's field table.
template <class R> std::vector<std::string_view> recordKeys()
{
    return std::apply(
        [](const auto &...field) { return std::vector<std::string_view> {field.key...}; },
        R::kFields);
}

// Canonical standard Base64 of 1 to `maximum` bytes (exactly `exact` when given), no longer than
// the Base64 length of `maximum`.
bool canonicalBase64(
    const std::string &text, std::size_t maximum, std::optional<std::size_t> exact = {});

bool isConnectionKind(core::HttpFailureKind kind);
bool isAuthorityStatus(const core::HttpFailure &failure);

// Runs `operation` with `judge` installed as a response interceptor of `client` for the call's
// duration. The judge sees only the answer whose extra entry `markerKey` is this call's marker
// and rejects it by throwing; the interceptor is removed again on every path.
template <class R>
QCoro::Task<api::Response<R>> callJudged(std::shared_ptr<core::HttpClient> client,
    QString markerKey, std::function<void(const core::HttpResponse &)> judge,
    std::function<QCoro::Task<api::Response<R>>(api::CallOptions)> operation,
    api::CallOptions options);

quint64 nextMarker();

template <class R>
QCoro::Task<api::Response<R>> callJudged(std::shared_ptr<core::HttpClient> client,
    QString markerKey, std::function<void(const core::HttpResponse &)> judge,
    std::function<QCoro::Task<api::Response<R>>(api::CallOptions)> operation,
    api::CallOptions options)
{
    const quint64 marker = nextMarker();
    options.extra.insert(markerKey, marker);
    const auto id = client->addResponseInterceptor(
        [markerKey, marker, judge = std::move(judge)](const core::HttpResponse &response) {
            const auto seen = response.extra.value(markerKey);
            if (seen.isValid() && seen.toULongLong() == marker)
                judge(response);
        });
    std::exception_ptr failure;
    api::Response<R> result;
    try {
        result = co_await operation(std::move(options));
    } catch (...) {
        failure = std::current_exception();
    }
    client->removeResponseInterceptor(id);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

} // namespace emergency::detail
