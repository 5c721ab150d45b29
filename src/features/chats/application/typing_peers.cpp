/*
 * Keeps the set of typing peers together with one single-shot timer for each. mark starts the
 * timer and adds the peer; its timeout, or a direct call, leads to clear, which removes both.
 * publish swaps in a new set, so a reader holding the earlier pointer keeps an unchanged one.
 */
#include "features/chats/application/typing_peers.h"

#include <QTimer>

namespace chats {

const core::state::Provider<TypingPeers> typingPeersProvider {
    "typingPeers", [](core::state::Ref &) { return std::make_shared<TypingPeers>(); }, true};

TypingPeers::TypingPeers(std::chrono::milliseconds expiry)
    : m_expiry(expiry)
    , m_peers(std::make_shared<const std::set<std::string>>())
{ }

// Pending timers are cancelled with the holder; nothing is published then.
TypingPeers::~TypingPeers() = default;

void TypingPeers::mark(const std::string &peer)
{
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    timer->setInterval(m_expiry);
    connect(timer.get(), &QTimer::timeout, this, [this, peer] { clear(peer); });
    timer->start();
    // Destroys the peer's previous timer, so a repeated signal restarts the wait: marks at 0 and
    // 4000 ms with a 6000 ms expiry end at 10000.
    m_timers[peer] = std::move(timer);
    if (typing(peer))
        return;
    auto next = *m_peers;
    next.insert(peer);
    publish(std::move(next));
}

void TypingPeers::clear(const std::string &peer)
{
    if (const auto it = m_timers.find(peer); it != m_timers.end()) {
        // The expiring timer may be the caller: let it finish before it goes.
        it->second->stop();
        // On expiry `peer` refers to the copy inside this timer's connection and is still read
        // below.
        it->second.release()->deleteLater();
        m_timers.erase(it);
    }
    if (!typing(peer))
        return;
    auto next = *m_peers;
    next.erase(peer);
    publish(std::move(next));
}

void TypingPeers::publish(std::set<std::string> next)
{
    m_peers = std::make_shared<const std::set<std::string>>(std::move(next));
    emit changed();
}

} // namespace chats
