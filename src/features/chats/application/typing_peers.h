#pragma once

// The peers typing to the user now, for the open chat and the contact list. Each entry goes out
// on its own unless the peer's device signals again before its timer ends.

#include "core/state/provider.h"

#include <QObject>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

class QTimer;

namespace chats {

class TypingPeers : public QObject
{
    Q_OBJECT
public:
    using Peers = std::shared_ptr<const std::set<std::string>>;
    static constexpr std::chrono::milliseconds kExpiry {6000};

    explicit TypingPeers(std::chrono::milliseconds expiry = kExpiry);
    ~TypingPeers() override;

    // A new set object only when membership changes.
    const Peers &peers() const { return m_peers; }
    bool typing(const std::string &peer) const { return m_peers->count(peer) > 0; }
    void mark(const std::string &peer);
    // A stored message of the peer ends its typing; a bare chat update (a reaction, an edit, an
    // alert declaration) does not.
    void clear(const std::string &peer);

signals:
    void changed();

private:
    void publish(std::set<std::string> next);

    std::chrono::milliseconds m_expiry;
    Peers m_peers;
    std::map<std::string, std::unique_ptr<QTimer>> m_timers;
};

extern const core::state::Provider<TypingPeers> typingPeersProvider;

} // namespace chats
