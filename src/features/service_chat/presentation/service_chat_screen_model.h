#pragma once

// What the service chat screen shows of the controller's view, and the calls it makes: refresh,
// read the newest card once it is on screen, older pages, clear. The screen registers itself with
// the controller while it is in front and the application is in the foreground.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace service_chat {

class ServiceChatController;
struct ServiceCard;

class ServiceChatScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made with the controller")
    Q_PROPERTY(bool hasSummary READ hasSummary NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool historyAvailable READ historyAvailable NOTIFY changed)
    Q_PROPERTY(bool hasMore READ hasMore NOTIFY changed)
    Q_PROPERTY(bool chatVisible READ chatVisible NOTIFY changed)
    // Items {id, sequence, title, deviceName, platform, time, lockLine, deviceAction}.
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)

public:
    static constexpr int kRefreshMs = 15000;

    explicit ServiceChatScreenModel(ServiceChatController &controller, QObject *parent = nullptr);
    ~ServiceChatScreenModel() override;

    bool hasSummary() const;
    bool failed() const;
    bool historyAvailable() const;
    bool hasMore() const;
    bool chatVisible() const;
    QVariantList cards() const;
    bool refreshing() const { return m_refreshing; }

    // The screen is in front (its route is the top one, no dialog covers it).
    Q_INVOKABLE void setInFront(bool inFront);
    // The application is in the foreground.
    Q_INVOKABLE void setActive(bool active);
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void more();
    Q_INVOKABLE void clear();
    // The newest card lies inside the list area: mark it read when the screen may.
    Q_INVOKABLE void readNewest();

    // Card texts, as the screen shows them.
    static QString titleOf(const ServiceCard &card);
    static QString platformName(const std::string &platform);
    static QString localTime(std::int64_t microsecondsSinceEpoch);

signals:
    void changed();
    void refreshingChanged();
    void cleared(bool finished);

private:
    bool canRead() const;
    void updateRegistration();

    QPointer<ServiceChatController> m_controller;
    QTimer m_timer;
    bool m_active = true;
    bool m_inFront = true;
    bool m_refreshing = false;
};

} // namespace service_chat
