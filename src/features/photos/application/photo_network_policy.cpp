/*
 * Decides whether photos may load by themselves and reports changes of that answer. A
 * ConnectivityMonitor supplies the connection kinds and signals when they change;
 * PhotoNetworkPolicy reduces them to yes or no, and deliver() passes on only a changed answer.
 * Kinds that cannot be read count as no. Monitors are shared through one static slot that
 * setShared can replace.
 */
#include "features/photos/application/photo_network_policy.h"

#include <QNetworkInformation>
#include <QTimer>
#include <stdexcept>

namespace photos {

namespace {

// The system's network information backend; without one nothing counts as free to use.
class SystemConnectivityMonitor final : public ConnectivityMonitor
{
public:
    SystemConnectivityMonitor()
    {
        m_loaded
            = QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability
                | QNetworkInformation::Feature::TransportMedium);
        // Both signals feed kindsChanged, since kinds() depends on reachability as well as on the
        // medium.
        if (auto *info = QNetworkInformation::instance()) {
            connect(info, &QNetworkInformation::reachabilityChanged, this,
                &ConnectivityMonitor::kindsChanged);
            connect(info, &QNetworkInformation::transportMediumChanged, this,
                &ConnectivityMonitor::kindsChanged);
        }
    }

    std::set<ConnectionKind> kinds() const override
    {
        auto *info = QNetworkInformation::instance();
        if (!m_loaded || !info)
            throw std::runtime_error("no network information backend");
        const auto reach = info->reachability();
        if (reach == QNetworkInformation::Reachability::Disconnected)
            return {ConnectionKind::None};
        switch (info->transportMedium()) {
        case QNetworkInformation::TransportMedium::WiFi:
            return {ConnectionKind::Wifi};
        case QNetworkInformation::TransportMedium::Ethernet:
            return {ConnectionKind::Ethernet};
        case QNetworkInformation::TransportMedium::Cellular:
            return {ConnectionKind::Mobile};
        // An unknown medium or Bluetooth lands here and does not allow automatic downloads.
        default:
            return {ConnectionKind::Other};
        }
    }

    bool followsChanges() const override { return m_loaded && QNetworkInformation::instance(); }

private:
    bool m_loaded = false;
};

std::shared_ptr<ConnectivityMonitor> &sharedMonitor()
{
    static std::shared_ptr<ConnectivityMonitor> monitor;
    return monitor;
}

} // namespace

std::shared_ptr<ConnectivityMonitor> ConnectivityMonitor::shared()
{
    auto &monitor = sharedMonitor();
    if (!monitor)
        monitor = std::make_shared<SystemConnectivityMonitor>();
    return monitor;
}

// Affects later calls of shared() only; a policy keeps the monitor it was built with. After a null
// the next shared() creates the system monitor.
void ConnectivityMonitor::setShared(std::shared_ptr<ConnectivityMonitor> monitor)
{
    sharedMonitor() = std::move(monitor);
}

PhotoNetworkPolicy::PhotoNetworkPolicy(std::shared_ptr<ConnectivityMonitor> monitor)
    : m_monitor(monitor ? std::move(monitor) : ConnectivityMonitor::shared())
{ }

bool PhotoNetworkPolicy::allowsAutomaticDownload(const std::set<ConnectionKind> &kinds)
{
    // A wired desktop is as free to use as Wi-Fi; any mobile link or no link at all is not.
    const bool free = kinds.count(ConnectionKind::Wifi) || kinds.count(ConnectionKind::Ethernet);
    // One costly kind outweighs a free one: Wi-Fi with Mobile gives false, as do Other alone and
    // an empty set.
    return free && !kinds.count(ConnectionKind::Mobile) && !kinds.count(ConnectionKind::None);
}

bool PhotoNetworkPolicy::isWifi() const
{
    try {
        return allowsAutomaticDownload(m_monitor->kinds());
    } catch (...) {
        return false;
    }
}

void PhotoNetworkPolicy::follow()
{
    if (m_following)
        return;
    m_following = true;
    // Delayed by one turn of the loop so that the caller can connect to wifiChanged after
    // follow(). With this object as context, the call is dropped if the policy is destroyed first.
    QTimer::singleShot(0, this, [this] {
        deliver(isWifi());
        // When changes cannot be followed the answer settles on false, because a later switch to a
        // mobile link would go unnoticed.
        if (!m_monitor->followsChanges()) {
            deliver(false);
            return;
        }
        connect(m_monitor.get(), &ConnectivityMonitor::kindsChanged, this,
            [this] { deliver(isWifi()); });
    });
}

void PhotoNetworkPolicy::deliver(bool wifi)
{
    // Going from Wi-Fi to Ethernet keeps the answer true and emits nothing. The first answer
    // always goes out, as m_last is still empty.
    if (m_last && *m_last == wifi)
        return;
    m_last = wifi;
    emit wifiChanged(wifi);
}

} // namespace photos
