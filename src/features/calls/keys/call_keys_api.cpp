/*
 * Sends the two call-key requests with the device secret as a bearer token, and turns the server's
 * answer into a plain result or a CallFailure.
 */
#include "features/calls/keys/call_keys_api.h"

#include "api/model/calls_relays_keys.h"
#include "api/operations/calls_api.h"
#include "api/serializer_registry.h"
#include "features/calls/domain/call_failure.h"

namespace calls {

namespace {

api::CallOptions authorised(const std::string &secret)
{
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray::fromStdString("Bearer " + secret));
    return options;
}

} // namespace

CallKeysApi::CallKeysApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret)
    : m_api(std::make_shared<api::CallsApi>(std::move(client), api::standardSerializers()))
    , m_deviceSecret(std::move(deviceSecret))
{ }

QCoro::Task<void> CallKeysApi::publish(std::string peerId, std::string certificate)
{
    // The coroutine holds its own reference to the client, so the request can finish even if this
    // CallKeysApi is destroyed while it is suspended.
    const auto calls = m_api;
    const api::PublishCallKeyRequest request {.certificate = certificate};
    const auto options = authorised(m_deviceSecret);
    const auto answer = co_await calls->publishCallKey(peerId, request, options);
    // A missing record, a false ok and a certificate that differs from the one sent all throw, so
    // a normal return means the server answered with this exact text.
    if (!answer.record || !answer.record->ok || answer.record->certificate != certificate)
        throw CallFailure("Не удалось подготовить ключ звонков.");
}

QCoro::Task<std::optional<std::string>> CallKeysApi::get(std::string peerId)
{
    const auto calls = m_api;
    const auto options = authorised(m_deviceSecret);
    const auto answer = co_await calls->getPeerCallKey(peerId, options);
    if (!answer.record)
        co_return std::nullopt;
    co_return answer.record->certificate;
}

} // namespace calls
