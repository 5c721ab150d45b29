/*
 * Polls a device link for either side, one request at a time, until a fixed deadline. Each status
 * must agree with this side's own key and the peer key seen so far before it is returned. The data
 * sits in a shared State, which a suspended poll keeps alive by itself.
 */
#include "features/devices/application/device_link_poller.h"

#include "features/devices/domain/device_link_failure.h"

namespace devices {

struct DeviceLinkPoller::State
{
    std::shared_ptr<DeviceLinkService> service;
    Side side;
    std::string linkId;
    LinkCredential credential;
    std::string ownKey;
    std::optional<std::string> peerKey;
    Clock clock;
    core::UtcTime giveUpAt;
    bool running = false;

    void requireKeys(const api::LinkStatus &status) const
    {
        // The service takes the new device's key first, so own and peer swap places with the side.
        if (side == Side::NewDevice)
            DeviceLinkService::requireKeys(status, ownKey, peerKey);
        else
            DeviceLinkService::requireKeys(status, peerKey, ownKey);
    }
    void pin(const api::LinkStatus &status)
    {
        if (!peerKey)
            peerKey = side == Side::NewDevice ? status.existingPublicKey : status.newPublicKey;
    }
};

DeviceLinkPoller::DeviceLinkPoller(std::shared_ptr<DeviceLinkService> service, Side side,
    std::string linkId, LinkCredential credential, std::string ownPublicKey,
    std::optional<std::string> pinnedPeerKey, Clock clock)
    : m_state(std::make_shared<State>())
{
    // The clock is read before it is moved into the state.
    const auto start = clock();
    *m_state = State {std::move(service), side, std::move(linkId), std::move(credential),
        std::move(ownPublicKey), std::move(pinnedPeerKey), std::move(clock),
        core::UtcTime::fromMicroseconds(start.microsecondsSinceEpoch()
            + std::chrono::duration_cast<std::chrono::microseconds>(kGiveUpAfter).count())};
}

QCoro::Task<std::optional<api::LinkStatus>> DeviceLinkPoller::poll()
{
    // The state outlives the poller while a request is out: its owner may go meanwhile.
    const auto state = m_state;
    // Tested before the deadline, so an overlapping call gets an empty result even after time has
    // run out.
    if (state->running)
        co_return std::nullopt;
    if (state->clock() >= state->giveUpAt)
        throw DeviceLinkFailure("Время подключения истекло.");
    state->running = true;
    struct Clear
    {
        State *state;
        ~Clear() { state->running = false; }
    } clear {state.get()};
    const auto service = state->service;
    // Copies are moved into the request, leaving the originals for the next poll.
    auto linkId = state->linkId;
    auto credential = state->credential;
    auto status = co_await service->poll(std::move(linkId), std::move(credential));
    // Checked before pinning, so a rejected status cannot set the peer key.
    state->requireKeys(status);
    state->pin(status);
    co_return status;
}

const std::optional<std::string> &DeviceLinkPoller::peerKey() const
{
    return m_state->peerKey;
}

bool DeviceLinkPoller::running() const
{
    return m_state->running;
}

} // namespace devices
