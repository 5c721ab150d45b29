/*
 * Turns app events into host notifications over two channels: m_plugin shows and cancels them,
 * m_system captures and clears delivered ones. The show methods choose a fixed body and a sound
 * and meet in post(), which sends the key along as payload, so that a tap brings the same key back
 * through the handler to onTap(). The host must have answered initialize with true before show(),
 * showEmergency() or capture() do anything; showSecurity() makes that attempt itself. A
 * ChannelException ends in false, an empty list or silence and does not reach the caller.
 */
#include "core/notifications/app_notifications.h"

#include "core/desktop/desktop_tray.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"

#include <QCryptographicHash>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAppNotifications, "app.notifications")

namespace core {

namespace {

const QString kTitle = QStringLiteral("Vesk");
const QString kRequests = QStringLiteral("requests");
const QString kServiceChat = QStringLiteral("service-chat");
const QString kEmergency = QStringLiteral("emergency");

// No value means no sound at all; any other name becomes part of a file name, so "loud" gives
// "notification_loud.wav".
std::optional<QString> soundFileFor(const QString &sound)
{
    if (sound == QLatin1String("silent"))
        return std::nullopt;
    return QStringLiteral("notification_%1.wav").arg(sound);
}

} // namespace

AppNotifications &AppNotifications::instance()
{
    // Built before the service and therefore destroyed after it: the container that supplied the
    // messenger outlives its user.
    static state::Container scope;
    static AppNotifications notifications(scope.read(hostMessengerProvider));
    return notifications;
}

AppNotifications::AppNotifications(std::shared_ptr<HostMessenger> messenger, QObject *parent)
    : QObject(parent)
    , m_plugin(messenger, QStringLiteral("vesk/local_notifications"))
    , m_system(messenger, QStringLiteral("zemaro/system_notifications"))
{ }

AppNotifications::~AppNotifications()
{
    // The handler captures this, so it must be gone from the channel before the object is.
    if (m_handlerSet)
        m_plugin.setHandler({});
}

// The id depends on the key alone, which lets clear() compute it again instead of storing it. The
// product wraps modulo 2^32 by design of the hash. Masking in each round gives the same low 31
// bits as masking once after the last unit; the key "a" gives 0x640C292C, or 1678518572.
qint64 AppNotifications::notificationId(const QString &key)
{
    quint32 hash = 2166136261u;
    for (const QChar unit : key) {
        hash ^= unit.unicode();
        hash *= 16777619u;
        hash &= 0x7FFFFFFFu;
    }
    return hash;
}

QString AppNotifications::group(const QString &key) const
{
    // The account is part of the hashed text, so one key has a different group under each account,
    // and capture() after an account switch asks for another group than post() used before it.
    // With no account the text is "null:" plus the key. 32 of the 64 hex digits are kept, that is
    // 128 bits.
    const QString text = m_accountId.value_or(QStringLiteral("null")) + u':' + key;
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

QString AppNotifications::missedCallTag(const QString &key, const QString &callHistoryId) const
{
    return group(key) + QStringLiteral(":call:") + callHistoryId;
}

QCoro::Task<bool> AppNotifications::initializeService()
{
    // The handler goes in first, so that no tap is lost between the two.
    m_handlerSet = true;
    m_plugin.setHandler(
        [this](const QString &method, const QVariant &argument, ChannelReplyCallback reply) {
            if (method == QLatin1String("tap")) {
                // An argument that is no map, or has no payload, yields an invalid variant here
                // and fails the type check, so only real strings reach onTap().
                const QVariant payload = argument.toMap().value("payload");
                if (payload.typeId() == QMetaType::QString)
                    onTap(payload.toString());
            }
            // Methods other than "tap" are answered with success as well.
            reply(ChannelReply::success());
        });
    try {
        // An answer that does not convert to true counts as not initialized.
        m_initialized = (co_await m_plugin.invoke(QStringLiteral("initialize"))).toBool();
    } catch (const ChannelException &) {
        m_initialized = false;
    }
    const bool initialized = m_initialized;
    co_return initialized;
}

QCoro::Task<> AppNotifications::initialize()
{
    const bool ready = co_await initializeService();
    if (!ready)
        co_return;
    try {
        // Asks for the payload the program was launched with. It is only stored, without emitting
        // tapped(), so the caller has to look at pendingPayload() after this. An empty answer
        // leaves a payload stored by an earlier tap in place.
        const QVariant launch = co_await m_plugin.invoke(QStringLiteral("launchPayload"));
        if (launch.typeId() == QMetaType::QString && !launch.toString().isEmpty())
            m_pendingPayload = launch.toString();
    } catch (const ChannelException &) { }
}

void AppNotifications::onTap(const QString &payload)
{
    if (payload.isEmpty())
        return;
    // This payload names no conversation: nothing is stored and tapped() is not emitted.
    if (payload == QLatin1String("update")) {
        detach(DesktopTray::instance().show());
        return;
    }
    // Stored before the signal goes out, so a slot already sees it and a listener that connects
    // later can still fetch it. It stays until clearPendingPayload() or the next payload.
    m_pendingPayload = payload;
    detach(DesktopTray::instance().show());
    emit tapped(payload);
}

QCoro::Task<bool> AppNotifications::post(
    QString key, QString body, std::optional<QString> soundFile, bool urgent)
{
    // Built outside the awaited call: GCC 12 cannot keep a braced list across a suspension.
    QVariantMap request;
    request.insert("id", notificationId(key));
    request.insert("title", kTitle);
    request.insert("body", body);
    request.insert("thread", group(key));
    // An invalid variant tells the host that there is no sound.
    request.insert("sound", soundFile ? QVariant(*soundFile) : QVariant());
    request.insert("payload", key);
    request.insert("urgent", urgent);
    try {
        co_await m_plugin.invoke(QStringLiteral("show"), request);
    } catch (const ChannelException &error) {
        qCInfo(lcAppNotifications) << "notification not shown:" << error.code();
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> AppNotifications::show(QString key, bool isContactRequest, QString sound,
    bool missedCall, std::optional<QString> callHistoryId)
{
    if (!m_initialized)
        co_return false;
    // A contact request wins if both flags are set.
    const QString body = isContactRequest ? QStringLiteral("Новый запрос в контакты")
        : missedCall                      ? QStringLiteral("Пропущенный звонок")
                                          : QStringLiteral("Новое сообщение");
    if (missedCall && callHistoryId)
        (void)missedCallTag(key, *callHistoryId); // no use for it on this platform
    const bool shown = co_await post(key, body, soundFileFor(sound), false);
    co_return shown;
}

QCoro::Task<bool> AppNotifications::showSecurity(QString eventType, QString sound)
{
    if (!m_initialized) {
        const bool ready = co_await initializeService();
        if (!ready)
            co_return false;
    }
    const QString body = eventType == QLatin1String("device.connected")
        ? QStringLiteral("Подключено новое устройство")
        : eventType == QLatin1String("device.pin-locked")
        ? QStringLiteral("Устройство заблокировано после ошибок PIN")
        : QStringLiteral("Новые события безопасности Vesk");
    // "silent" is replaced by the classic sound here, so a security notification keeps a sound,
    // and soundFileFor() is reached only with names for which it returns a value; the dereference
    // relies on that.
    const QString file = sound == QLatin1String("silent")
        ? QStringLiteral("notification_classic.wav")
        : *soundFileFor(sound);
    const bool shown = co_await post(kServiceChat, body, file, false);
    co_return shown;
}

QCoro::Task<bool> AppNotifications::showEmergency()
{
    // Unlike showSecurity(), this does not try to initialize first.
    if (!m_initialized)
        co_return false;
    const bool shown
        = co_await post(kEmergency, QStringLiteral("Тревога Vesk — откройте приложение"),
            QStringLiteral("notification_loud.wav"), true);
    co_return shown;
}

QCoro::Task<QVariantList> AppNotifications::capture(QString key)
{
    if (!m_initialized)
        co_return QVariantList();
    QVariant answer;
    try {
        QVariantMap request;
        request.insert("group", group(key));
        answer = co_await m_system.invoke(QStringLiteral("capture"), request);
    } catch (const ChannelException &) {
        co_return QVariantList();
    }
    co_return answer.typeId() == QMetaType::QVariantList ? answer.toList() : QVariantList();
}

QCoro::Task<> AppNotifications::clear(QString key, QVariantList captured)
{
    // The captured items are dismissed below even if the service is not initialized or the cancel
    // fails.
    if (m_initialized) {
        try {
            QVariantMap request;
            request.insert("id", notificationId(key));
            co_await m_plugin.invoke(QStringLiteral("cancel"), request);
        } catch (const ChannelException &) { }
    }
    co_await dismiss(std::move(captured));
}

QCoro::Task<> AppNotifications::dismiss(QVariantList captured)
{
    if (captured.isEmpty())
        co_return;
    try {
        QVariantMap request;
        request.insert("items", captured);
        co_await m_system.invoke(QStringLiteral("clearCaptured"), request);
    } catch (const ChannelException &) { }
}

QCoro::Task<> AppNotifications::requestLocalPermission()
{
    try {
        co_await m_plugin.invoke(QStringLiteral("requestPermission"));
    } catch (const ChannelException &) { }
}

QCoro::Task<> AppNotifications::dismissIncomingCall(QString)
{
    co_return;
}

QCoro::Task<std::optional<QString>> AppNotifications::refreshToken()
{
    co_return std::nullopt;
}

QCoro::Task<bool> AppNotifications::ensurePushReady()
{
    co_return false;
}

const state::Provider<AppNotifications> appNotificationsProvider {"appNotifications",
    [](state::Ref &) {
        // The deleter does nothing because the object is a static of instance(); the pointer must
        // not own it.
        return std::shared_ptr<AppNotifications>(
            &AppNotifications::instance(), [](AppNotifications *) {});
    },
    /*keepAlive=*/true};

} // namespace core
