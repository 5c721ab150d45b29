#pragma once

// When photos may be fetched without the user asking: only on a connection that costs nothing
// per byte. On a desktop a wired connection counts like Wi-Fi.

#include <QObject>
#include <memory>
#include <optional>
#include <set>

namespace photos {

enum class ConnectionKind { Wifi, Ethernet, Mobile, Other, None };

// The computer's current connection kinds. One instance serves the process; tests replace it.
class ConnectivityMonitor : public QObject
{
    Q_OBJECT
public:
    // Fails (throws) when the kinds cannot be read.
    virtual std::set<ConnectionKind> kinds() const = 0;
    // False when changes cannot be followed.
    virtual bool followsChanges() const = 0;

    static std::shared_ptr<ConnectivityMonitor> shared();
    static void setShared(std::shared_ptr<ConnectivityMonitor> monitor);

signals:
    void kindsChanged();
};

class PhotoNetworkPolicy : public QObject
{
    Q_OBJECT
public:
    explicit PhotoNetworkPolicy(std::shared_ptr<ConnectivityMonitor> monitor = nullptr);

    static bool allowsAutomaticDownload(const std::set<ConnectionKind> &kinds);
    bool isWifi() const;
    // Starts the change feed: the current answer on the next turn of the loop, then every
    // change of the answer.
    void follow();

signals:
    void wifiChanged(bool wifi);

private:
    void deliver(bool wifi);

    std::shared_ptr<ConnectivityMonitor> m_monitor;
    std::optional<bool> m_last;
    bool m_following = false;
};

} // namespace photos
