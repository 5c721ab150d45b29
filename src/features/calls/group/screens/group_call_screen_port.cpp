/*
 * Gives the group screens one lasting port object that relays each call to whichever controller
 * port the container holds at that moment. The container's listener hands replacements to follow,
 * which moves the signal connections to the new port and announces the change. While there is
 * none, getters answer with empty values and actions do nothing, so callers need no null checks of
 * their own.
 */
#include "features/calls/group/screens/group_call_screen_port.h"

#include "core/state/container.h"

namespace calls {
namespace {

// Forwards to the controller's port of the moment; a rebuilt holder counts as a change.
class FollowingPort final : public GroupCallScreenPort
{
public:
    explicit FollowingPort(core::state::Container &container)
    {
        // Subscribing comes before the first read, so a change between the two is not missed. A
        // port delivered by both is taken once, because follow ignores the pointer it already
        // holds.
        m_watch = container.listen<GroupCallScreenPort>(groupCallScreenPortProvider,
            [this](std::shared_ptr<GroupCallScreenPort> port) { follow(std::move(port)); });
        follow(container.read(groupCallScreenPortProvider));
    }

    std::optional<GroupCallScreenSession> session() const override
    {
        return m_port ? m_port->session() : std::nullopt;
    }
    bool personalPair() const override { return m_port && m_port->personalPair(); }
    bool canInvitePersonal() const override { return m_port && m_port->canInvitePersonal(); }
    std::optional<std::string> ringing() const override
    {
        return m_port ? m_port->ringing() : std::nullopt;
    }
    std::shared_ptr<CallVideoStream> localVideo() const override
    {
        return m_port ? m_port->localVideo() : nullptr;
    }
    bool mirror() const override { return m_port && m_port->mirror(); }
    std::shared_ptr<CallVideoStream> remoteVideo(const std::string &accountId) const override
    {
        return m_port ? m_port->remoteVideo(accountId) : nullptr;
    }
    void accept() override
    {
        if (m_port)
            m_port->accept();
    }
    void leave() override
    {
        if (m_port)
            m_port->leave();
    }
    void toggleMute() override
    {
        if (m_port)
            m_port->toggleMute();
    }
    void toggleSpeaker() override
    {
        if (m_port)
            m_port->toggleSpeaker();
    }
    void toggleCamera() override
    {
        if (m_port)
            m_port->toggleCamera();
    }
    QCoro::Task<std::optional<std::string>> invite(std::string peerId) override
    {
        // Held for the whole wait: the holder may be rebuilt meanwhile.
        const auto port = m_port;
        // Without a port the wait ends at once, and the returned text is the refusal to show; an
        // empty optional would mean success.
        if (!port)
            co_return std::optional<std::string>("Сначала откройте звонок и введите PIN.");
        co_return co_await port->invite(std::move(peerId));
    }
    void start(std::vector<std::string> peers, bool video) override
    {
        if (m_port)
            m_port->start(std::move(peers), video);
    }

private:
    // Swaps the port and its connections together. A null port is a valid argument and leaves this
    // object idle.
    void follow(std::shared_ptr<GroupCallScreenPort> port)
    {
        // Also covers a start without a controller: null equals the still empty m_port, so no
        // signal goes out.
        if (port == m_port)
            return;
        // The old port may outlive the swap, for instance while invite holds it, and its late
        // signals must no longer reach the screens.
        for (const auto &connection : m_connections)
            disconnect(connection);
        m_connections.clear();
        m_port = std::move(port);
        if (m_port) {
            m_connections.push_back(connect(m_port.get(), &GroupCallScreenPort::sessionChanged,
                this, &GroupCallScreenPort::sessionChanged));
            m_connections.push_back(connect(m_port.get(), &GroupCallScreenPort::ringingChanged,
                this, &GroupCallScreenPort::ringingChanged));
        }
        // Sent after m_port is replaced, since directly connected slots may call the getters at
        // once. Both go out for a null port too, so that screens drop what the old one showed.
        emit sessionChanged();
        emit ringingChanged();
    }

    core::state::Subscription m_watch;
    std::shared_ptr<GroupCallScreenPort> m_port;
    std::vector<QMetaObject::Connection> m_connections;
};

} // namespace

// The group call controller fills this in; until then the group screens show nothing.
const core::state::Provider<GroupCallScreenPort> groupCallScreenPortProvider {"groupCallScreenPort",
    [](core::state::Ref &) -> std::shared_ptr<GroupCallScreenPort> { return nullptr; },
    /*keepAlive=*/true};

std::shared_ptr<GroupCallScreenPort> followGroupCallScreenPort(core::state::Container &container)
{
    return std::make_shared<FollowingPort>(container);
}

} // namespace calls
