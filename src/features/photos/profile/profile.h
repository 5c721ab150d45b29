#pragma once

// The own profile: its client over the three profile endpoints and the controller that holds
// the loaded profile and runs one change at a time.

#include "core/failure/failure.h"
#include "core/time/utc_time.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace core {
class HttpClient;
}

namespace photos {

class AvatarCache;
struct AvatarCrop;

class ProfileFailure : public core::Failure
{
public:
    explicit ProfileFailure(std::string message)
        : core::Failure(std::move(message), "profile")
    { }
};

struct Profile
{
    std::string userId;
    std::string nickname;
    std::optional<std::string> displayName;
    core::UtcTime createdAt;
    std::optional<std::string> avatarId;
};

class ProfileGateway
{
public:
    virtual ~ProfileGateway() = default;
    virtual QCoro::Task<Profile> load() = 0;
    virtual QCoro::Task<Profile> updateDisplayName(std::optional<std::string> name) = 0;
    virtual QCoro::Task<Profile> updateAvatar(std::vector<std::uint8_t> jpeg) = 0;
    virtual QCoro::Task<Profile> deleteAvatar() = 0;
};

class ProfileApi : public ProfileGateway
{
public:
    ProfileApi(
        std::shared_ptr<core::HttpClient> client, std::string accountId, std::string deviceSecret);

    QCoro::Task<Profile> load() override;
    QCoro::Task<Profile> updateDisplayName(std::optional<std::string> name) override;
    QCoro::Task<Profile> updateAvatar(std::vector<std::uint8_t> jpeg) override;
    QCoro::Task<Profile> deleteAvatar() override;

private:
    std::shared_ptr<core::HttpClient> m_client;
    std::string m_accountId;
    std::string m_deviceSecret;
};

// One change at a time. A change asked for while another runs is refused with
// "Операция уже выполняется." rather than answered as if it had been saved.
class ProfileController
{
public:
    static constexpr const char *kBusy = "Операция уже выполняется.";

    ProfileController(std::shared_ptr<ProfileGateway> gateway, std::shared_ptr<AvatarCache> cache);

    QCoro::Task<void> load();
    const std::optional<Profile> &profile() const { return *m_profile; }
    bool busy() const { return *m_busy; }

    // None on success, else the message to show.
    QCoro::Task<std::optional<QString>> updateDisplayName(QString text);
    // The avatar file is made from the normalised image and the crop by the caller's encoder.
    QCoro::Task<std::optional<QString>> updateAvatar(
        std::function<std::vector<std::uint8_t>()> encode);
    // The same, with the avatar file made from them in a worker of its own.
    QCoro::Task<std::optional<QString>> updateAvatar(
        std::vector<std::uint8_t> normalized, AvatarCrop crop);
    QCoro::Task<std::optional<QString>> deleteAvatar();

private:
    std::shared_ptr<ProfileGateway> m_gateway;
    std::shared_ptr<AvatarCache> m_cache;
    // Shared with running changes, so a change that ends after the controller is gone
    // touches nothing.
    std::shared_ptr<std::optional<Profile>> m_profile = std::make_shared<std::optional<Profile>>();
    std::shared_ptr<bool> m_busy = std::make_shared<bool>(false);
};

} // namespace photos
