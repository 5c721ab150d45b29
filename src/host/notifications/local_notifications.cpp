/*
 * Bridges two message channels to the desktop's notification server over D-Bus. A "show" turns
 * into a Notify call, and a successful answer to it puts an entry in the registry under the id the
 * server chose. Through that entry the later channel calls and the server's own signals find the
 * notification again. An entry goes when the server reports a close, when this side asks for one,
 * or when a newer delivery takes its place. Server calls are asynchronous, so channel replies that
 * depend on their outcome are sent from callbacks.
 */
#include "host/notifications/local_notifications.h"

#include "host/notifications/notification_registry.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDateTime>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QVariantMap>

Q_LOGGING_CATEGORY(lcNotifications, "host.notifications")

namespace host {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kPluginChannel = QStringLiteral("vesk/local_notifications");
const QString kSystemChannel = QStringLiteral("zemaro/system_notifications");
const QString kDefaultAction = QStringLiteral("default");

// The urgency hint is a D-Bus byte. These are uchar so that the QVariant built from them is sent
// as one; an int would go out as a 32-bit integer.
constexpr uchar kUrgencyNormal = 1;
constexpr uchar kUrgencyCritical = 2;

// A Q_OBJECT class declared in a .cpp file needs the .moc include at the end of that file. The
// SLOT() connections below depend on the meta-object it brings in.
class LocalNotifications : public QObject
{
    Q_OBJECT
public:
    LocalNotifications(core::HostMessenger &hostEnd, NotificationOptions options)
        : m_host(hostEnd)
        , m_options(std::move(options))
    {
        // Qt matches the SLOT strings by signature at run time, so a change to a slot's parameters
        // must be repeated here; the compiler does not notice a mismatch.
        m_options.bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"),
            this, SLOT(onClosed(uint, uint)));
        m_options.bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
            SLOT(onAction(uint, QString)));
        m_host.setHandler(kPluginChannel,
            [this](
                const QString &method, const QVariant &argument, core::ChannelReplyCallback reply) {
                handlePlugin(method, argument, std::move(reply));
            });
        m_host.setHandler(kSystemChannel,
            [this](
                const QString &method, const QVariant &argument, core::ChannelReplyCallback reply) {
                handleSystem(method, argument, std::move(reply));
            });
    }

    ~LocalNotifications() override
    {
        // The handlers capture `this`, so empty ones replace them before the members go. The
        // messenger is held by reference and has to outlive this object.
        m_host.setHandler(kPluginChannel, {});
        m_host.setHandler(kSystemChannel, {});
    }

private slots:
    // The unused second argument is the reason for closing: expiry, dismissal and a requested
    // close all drop the entry. Erasing an unknown id does nothing, so the signal that follows our
    // own close() has no further effect.
    void onClosed(uint id, uint) { m_registry.remove(id); }

    void onAction(uint id, const QString &action)
    {
        // The signal brings only an id and an action key, which is why the payload is kept in the
        // registry. Ids not found there are ignored.
        const DeliveredNotification *delivered = m_registry.find(id);
        if (!delivered || action != kDefaultAction)
            return;
        m_host.send(kPluginChannel, QStringLiteral("tap"),
            QVariantMap {{"payload", delivered->payload}}, [](core::ChannelReply) {});
    }

private:
    QDBusMessage call(const QString &method)
    {
        return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    }

    // Runs `done` with the reply once it arrives; never blocks the main thread.
    void callAsync(const QDBusMessage &message, std::function<void(const QDBusMessage &)> done)
    {
        // The watcher is a child of this object, and `this` is also the context of the connection.
        // If the object is destroyed first, `done` never runs, so callbacks may capture `this`.
        auto *watcher = new QDBusPendingCallWatcher(m_options.bus.asyncCall(message), this);
        connect(
            watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done = std::move(done)] {
                // Deletion is deferred because this code runs inside the watcher's own signal and
                // still reads its reply below.
                watcher->deleteLater();
                done(watcher->reply());
            });
    }

    void close(quint32 systemId)
    {
        // The entry goes at once, without waiting for the server, so a "capture" that comes right
        // after no longer lists it.
        m_registry.remove(systemId);
        auto message = call(QStringLiteral("CloseNotification"));
        message << systemId;
        callAsync(message, [](const QDBusMessage &) {});
    }

    void handlePlugin(
        const QString &method, const QVariant &argument, core::ChannelReplyCallback reply)
    {
        const QVariantMap args = argument.toMap();
        if (method == QLatin1String("initialize")) {
            // The call only probes for a working server: the capabilities themselves are not read.
            // An error answer still gives a successful channel reply, with the value false.
            callAsync(call(QStringLiteral("GetCapabilities")), [reply](const QDBusMessage &answer) {
                reply(core::ChannelReply::success(answer.type() == QDBusMessage::ReplyMessage));
            });
        } else if (method == QLatin1String("show")) {
            show(args, std::move(reply));
        } else if (method == QLatin1String("cancel")) {
            // An id that is not in the registry is no error; the caller gets the same empty
            // success.
            if (const auto systemId = m_registry.systemIdOf(args.value("id").toString()))
                close(*systemId);
            reply(core::ChannelReply::success());
        } else if (method == QLatin1String("launchPayload")
            || method == QLatin1String("requestPermission")) {
            reply(core::ChannelReply::success());
        } else {
            reply(core::ChannelReply::notImplemented());
        }
    }

    void show(const QVariantMap &args, core::ChannelReplyCallback reply)
    {
        // The name becomes part of a file path, so only a plain name passes:
        // "notification_calm.wav" matches, a name with a slash or a digit does not. A missing or
        // refused name means a silent notification.
        static const QRegularExpression soundName(QStringLiteral("^notification_[a-z]+\\.wav$"));
        const QString identifier = args.value("id").toString();
        if (identifier.isEmpty()) {
            reply(core::ChannelReply::error("notifications", "Missing notification id"));
            return;
        }
        QVariantMap hints;
        const QString sound = args.value("sound").toString();
        if (soundName.match(sound).hasMatch())
            hints.insert(QStringLiteral("sound-file"), m_options.soundDirectory + u'/' + sound);
        else
            hints.insert(QStringLiteral("suppress-sound"), true);
        hints.insert(QStringLiteral("urgency"),
            QVariant::fromValue(args.value("urgent").toBool() ? kUrgencyCritical : kUrgencyNormal));
        hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("vesk"));

        auto message = call(QStringLiteral("Notify"));
        // Order and types follow the Notify signature. The second argument is the id to replace: 0
        // asks for a new notification, while the id of one still shown makes the server update it
        // in place. Actions alternate key and label, and "default" is the key onAction() accepts.
        // The final -1 leaves the expiry time to the server.
        message << QCoreApplication::applicationName()
                << m_registry.systemIdOf(identifier).value_or(0) << QString()
                << args.value("title").toString() << args.value("body").toString()
                << QStringList {kDefaultAction, QStringLiteral("Открыть")} << hints << qint32(-1);
        // The time is taken once, at sending: 1700000000500 ms is kept as 1700000000.5. capture()
        // hands out this value and matching() compares it for equality, so it must not be computed
        // again later.
        DeliveredNotification delivered {identifier, args.value("thread").toString(),
            double(QDateTime::currentMSecsSinceEpoch()) / 1000.0, args.value("payload").toString()};
        callAsync(message, [this, delivered, reply](const QDBusMessage &answer) {
            // A reply without arguments counts as a failure too, since there would be no id to
            // register the notification under.
            if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) {
                qCInfo(lcNotifications) << "notification not shown:" << answer.errorName();
                reply(core::ChannelReply::error("notifications", "Cannot show notification"));
                return;
            }
            m_registry.add(answer.arguments().front().toUInt(), delivered);
            reply(core::ChannelReply::success());
        });
    }

    void handleSystem(
        const QString &method, const QVariant &argument, core::ChannelReplyCallback reply)
    {
        // Anything but a map is treated as empty arguments: "capture" then answers with an empty
        // list and "clearCaptured" closes nothing.
        const QVariantMap args
            = argument.typeId() == QMetaType::QVariantMap ? argument.toMap() : QVariantMap();
        if (method == QLatin1String("capture")) {
            // The type is checked, not converted: a group sent as the number 5 does not select the
            // thread "5".
            const QVariant group = args.value("group");
            reply(core::ChannelReply::success(group.typeId() == QMetaType::QString
                    ? m_registry.capture(group.toString())
                    : QVariantList()));
        } else if (method == QLatin1String("clearCaptured")) {
            const QVariant items = args.value("items");
            if (items.typeId() == QMetaType::QVariantList) {
                // matching() returns its own vector of ids, so close() can erase registry entries
                // while the loop runs.
                for (const quint32 id : m_registry.matching(items.toList()))
                    close(id);
            }
            reply(core::ChannelReply::success());
        } else {
            reply(core::ChannelReply::notImplemented());
        }
    }

    core::HostMessenger &m_host;
    NotificationOptions m_options;
    NotificationRegistry m_registry;
};

} // namespace

std::unique_ptr<QObject> installNotifications(
    core::HostMessenger &hostEnd, NotificationOptions options)
{
    return std::make_unique<LocalNotifications>(hostEnd, std::move(options));
}

} // namespace host

#include "local_notifications.moc"
