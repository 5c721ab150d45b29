#pragma once

// The server's two call-key operations: publish this account's certificate for a peer, and fetch
// the one the peer published for this account.

#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace api {
class CallsApi;
}
namespace core {
class HttpClient;
}

namespace calls {

class CallKeysGateway
{
public:
    virtual ~CallKeysGateway() = default;
    virtual QCoro::Task<void> publish(std::string peerId, std::string certificate) = 0;
    virtual QCoro::Task<std::optional<std::string>> get(std::string peerId) = 0;
};

class CallKeysApi final : public CallKeysGateway
{
public:
    CallKeysApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret);

    // Done only when the server holds exactly the certificate sent.
    QCoro::Task<void> publish(std::string peerId, std::string certificate) override;
    // Nothing when the peer has published none for this account.
    QCoro::Task<std::optional<std::string>> get(std::string peerId) override;

private:
    std::shared_ptr<api::CallsApi> m_api;
    std::string m_deviceSecret;
};

} // namespace calls
