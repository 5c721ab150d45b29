#pragma once

// The photo client: moves sealed blobs between the photo runtime and the server, adds the
// device's and the PIN session's credentials, checks every answer before trusting it, and turns
// every failure into a PhotoFailure.

#include "core/crypto/secret_bytes.h"
#include "core/network/cancel_token.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace core {
class HttpClient;
class HttpHeaders;
} // namespace core

namespace photos {

class PhotoGateway
{
public:
    virtual ~PhotoGateway() = default;
    virtual QCoro::Task<std::vector<std::uint8_t>> get(
        std::string photoId, std::optional<core::CancelToken> token)
        = 0;
    virtual QCoro::Task<void> upload(std::string photoId, std::vector<std::uint8_t> blob,
        std::int64_t generation, std::optional<core::CancelToken> token)
        = 0;
};

class PhotosApi : public PhotoGateway
{
public:
    // The proof and the grant are shared with the runtime's build, which overwrites them with
    // zeros when it goes; a copy that is all zero counts as gone.
    PhotosApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret,
        std::function<void()> pinChanged, std::function<void()> keyChanged,
        std::shared_ptr<const core::SecretBytes> grant, std::function<bool()> leaseValid,
        std::shared_ptr<const core::SecretBytes> proof);

    QCoro::Task<std::vector<std::uint8_t>> get(
        std::string photoId, std::optional<core::CancelToken> token) override;
    QCoro::Task<void> upload(std::string photoId, std::vector<std::uint8_t> blob,
        std::int64_t generation, std::optional<core::CancelToken> token) override;

private:
    core::HttpHeaders headers() const;
    [[noreturn]] void pinChanged() const;
    [[noreturn]] void mapFailure(std::exception_ptr error) const;

    std::shared_ptr<core::HttpClient> m_client;
    std::string m_deviceSecret;
    std::function<void()> m_pinChanged;
    std::function<void()> m_keyChanged;
    std::shared_ptr<const core::SecretBytes> m_grant;
    std::function<bool()> m_leaseValid;
    std::shared_ptr<const core::SecretBytes> m_proof;
};

} // namespace photos
