#pragma once

// Downloads avatars, which the server holds in the clear, per user and avatar id.

#include <cstdint>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace core {
class HttpClient;
}

namespace photos {

class AvatarGateway
{
public:
    virtual ~AvatarGateway() = default;
    // None when the user has no such avatar.
    virtual QCoro::Task<std::optional<std::vector<std::uint8_t>>> load(
        std::string userId, std::string avatarId)
        = 0;
};

class AvatarApi : public AvatarGateway
{
public:
    AvatarApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret);
    QCoro::Task<std::optional<std::vector<std::uint8_t>>> load(
        std::string userId, std::string avatarId) override;

private:
    std::shared_ptr<core::HttpClient> m_client;
    std::string m_deviceSecret;
};

} // namespace photos
