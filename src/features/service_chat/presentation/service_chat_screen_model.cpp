/*
 * Presents the controller's view to the screen and feeds the screen's state back to it. Property
 * getters read the controller live and fall back to plain defaults once it is gone. Refreshes come
 * from the timer, from activation and from explicit calls, and finish through guarded pointers,
 * since either object may die while a request runs. Marking cards as read needs the screen to be
 * both active and in front.
 */
#include "features/service_chat/presentation/service_chat_screen_model.h"

#include "features/service_chat/application/service_chat_controller.h"

#include <QDateTime>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

namespace service_chat {

namespace {

// A free coroutine with its own copies of the pointers, so it does not depend on the model staying
// alive. The callback captures a bare this, which is why it runs only after the model check.
QCoro::Task<void> refreshThen(QPointer<ServiceChatController> controller,
    QPointer<ServiceChatScreenModel> model, std::function<void()> done)
{
    if (controller)
        co_await controller->refresh();
    if (model)
        done();
}

} // namespace

ServiceChatScreenModel::ServiceChatScreenModel(ServiceChatController &controller, QObject *parent)
    : QObject(parent)
    , m_controller(&controller)
{
    connect(
        &controller, &ServiceChatController::viewChanged, this, &ServiceChatScreenModel::changed);
    updateRegistration();
    m_timer.setInterval(kRefreshMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_active)
            refresh();
    });
    m_timer.start();
    // Queued, so the first refresh starts from the event loop, after the creator has had a chance
    // to connect to the signals. Unlike the timer's refreshes, it does not require m_active.
    QMetaObject::invokeMethod(this, &ServiceChatScreenModel::refresh, Qt::QueuedConnection);
}

ServiceChatScreenModel::~ServiceChatScreenModel()
{
    // Withdraws the registration made under this pointer; the guard covers a controller destroyed
    // first.
    if (m_controller)
        m_controller->setScreenActive(this, false);
}

bool ServiceChatScreenModel::hasSummary() const
{
    return m_controller && m_controller->view().summary.has_value();
}

bool ServiceChatScreenModel::failed() const
{
    return m_controller && m_controller->view().failed;
}

bool ServiceChatScreenModel::historyAvailable() const
{
    // Counts as available until a summary says otherwise. The short circuit also keeps the
    // dereference from running without a controller.
    return !hasSummary() || m_controller->view().summary->historyAvailable;
}

bool ServiceChatScreenModel::hasMore() const
{
    return m_controller && m_controller->view().hasMore;
}

bool ServiceChatScreenModel::chatVisible() const
{
    return hasSummary() && m_controller->view().summary->visible;
}

// A known type with another version gets the generic title, the same rule hasDeviceAction()
// follows.
QString ServiceChatScreenModel::titleOf(const ServiceCard &card)
{
    if (card.version == 1 && card.type == "device.connected")
        return QStringLiteral("Подключено новое устройство");
    if (card.version == 1 && card.type == "device.pin-locked")
        return QStringLiteral("Устройство заблокировано после ошибок PIN");
    return QStringLiteral("Служебное событие Vesk");
}

QString ServiceChatScreenModel::platformName(const std::string &platform)
{
    if (platform == "android")
        return QStringLiteral("Android");
    if (platform == "ios")
        return QStringLiteral("iOS");
    if (platform == "windows")
        return QStringLiteral("Windows");
    return QStringLiteral("Устройство");
}

QString ServiceChatScreenModel::localTime(std::int64_t microsecondsSinceEpoch)
{
    // The division drops the part below a millisecond: 90500999 microseconds become 90500
    // milliseconds. The text shows minutes only.
    return QDateTime::fromMSecsSinceEpoch(microsecondsSinceEpoch / 1000)
        .toLocalTime()
        .toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

QVariantList ServiceChatScreenModel::cards() const
{
    QVariantList out;
    if (!m_controller)
        return out;
    for (const auto &card : m_controller->view().cards) {
        QVariantMap item;
        item["id"] = QString::fromStdString(card.id);
        item["sequence"] = qint64(card.sequence);
        item["title"] = titleOf(card);
        item["deviceName"] = QString::fromStdString(card.deviceName);
        item["platform"] = platformName(card.platform);
        item["time"] = localTime(card.time.microsecondsSinceEpoch());
        item["lockLine"] = card.lockedUntil ? QStringLiteral("Блокировка до ")
                + localTime(card.lockedUntil->microsecondsSinceEpoch())
                                            : QString();
        item["deviceAction"] = card.hasDeviceAction();
        out.push_back(item);
    }
    return out;
}

bool ServiceChatScreenModel::canRead() const
{
    return m_active && m_inFront;
}

void ServiceChatScreenModel::updateRegistration()
{
    if (!m_controller)
        return;
    QPointer<ServiceChatScreenModel> self(this);
    // The active flag is passed as a value, so setActive() must register again after changing it.
    // The callback asks canRead() live, so setInFront() need not, and it answers false once the
    // model is gone.
    m_controller->setScreenActive(
        this, m_active, [self]() -> std::optional<bool> { return self && self->canRead(); });
}

void ServiceChatScreenModel::setInFront(bool inFront)
{
    m_inFront = inFront;
}

void ServiceChatScreenModel::setActive(bool active)
{
    m_active = active;
    updateRegistration();
    if (active)
        refresh();
}

void ServiceChatScreenModel::refresh()
{
    if (!m_controller)
        return;
    // The flag goes up before the coroutine starts, because a QCoro task runs at once and may
    // finish before the call returns. A call during a running refresh asks the controller again
    // without a second signal.
    if (!m_refreshing) {
        m_refreshing = true;
        emit refreshingChanged();
    }
    QPointer<ServiceChatScreenModel> self(this);
    refreshThen(m_controller, self, [this] {
        m_refreshing = false;
        emit refreshingChanged();
    });
}

void ServiceChatScreenModel::more()
{
    if (m_controller)
        m_controller->more();
}

void ServiceChatScreenModel::clear()
{
    if (!m_controller)
        return;
    QPointer<ServiceChatScreenModel> self(this);
    // The pointers are parameters and not captures: parameters are copied into the coroutine
    // frame, while captures would die with the temporary lambda at the first suspension.
    [](QPointer<ServiceChatController> controller,
        QPointer<ServiceChatScreenModel> model) -> QCoro::Task<void> {
        const bool finished = co_await controller->clear();
        if (model)
            emit model->cleared(finished);
    }(m_controller, self);
}

// Does nothing unless the chat is visible, has cards and can be read now. The front card supplies
// the sequence, so this relies on the view listing the newest first.
void ServiceChatScreenModel::readNewest()
{
    if (!m_controller || !canRead())
        return;
    const auto &view = m_controller->view();
    if (!view.summary || !view.summary->visible || view.cards.empty())
        return;
    QPointer<ServiceChatScreenModel> self(this);
    // Hands over a live question instead of the answer just checked, so it can be asked again if
    // the screen loses focus or goes away.
    m_controller->readVisible(
        view.cards.front().sequence, [self] { return self && self->canRead(); });
}

} // namespace service_chat
