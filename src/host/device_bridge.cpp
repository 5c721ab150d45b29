/*
 * Connects the named channels to the device services. The constructor takes ownership of the
 * services and registers one handler per served channel, each forwarding its request and the reply
 * callback or answering directly. The destructor removes those handlers while the services still
 * exist, so the messenger must outlive the bridge. Traffic the other way is the lock message
 * alone.
 */
#include "host/device_bridge.h"

#include "host/autostart.h"
#include "host/call_activities.h"
#include "host/call_sounds.h"
#include "host/clipboard_image.h"
#include "host/private_directory.h"

#include <QPointer>

namespace host {

const QStringList &DeviceBridge::servedChannels()
{
    // The destructor clears exactly these channels, so a handler added in the constructor needs
    // its name here too, or it would keep a dangling pointer. "zemaro/session" is absent because
    // the bridge only sends on it.
    static const QStringList channels = {
        QStringLiteral("zemaro/photo_clipboard"),
        QStringLiteral("zemaro/call_sounds"),
        QStringLiteral("zemaro/call_device"),
        QStringLiteral("zemaro/private_storage"),
        QStringLiteral("zemaro/autostart"),
    };
    return channels;
}

DeviceBridge::DeviceBridge(core::HostMessenger &messenger, Services services, QObject *parent)
    : QObject(parent)
    , m_messenger(messenger)
    , m_services(std::move(services))
{
    // The handlers must capture from the member: the services parameter has already been moved
    // from.
    auto &s = m_services;
    m_messenger.setHandler(QStringLiteral("zemaro/photo_clipboard"),
        [clipboard = s.clipboard](const QString &method, const QVariant &, auto reply) {
            if (method != QLatin1String("readImage"))
                return reply(core::ChannelReply::notImplemented());
            // The clipboard function may be left empty, which reads as nothing on the clipboard;
            // the sounds, activities and autostart pointers are used unchecked and must be set.
            reply(readClipboardImage(clipboard ? clipboard() : nullptr));
        });
    m_messenger.setHandler(QStringLiteral("zemaro/call_sounds"),
        [sounds = s.sounds.get()](const QString &method, const QVariant &argument, auto reply) {
            sounds->handle(method, argument, std::move(reply));
        });
    m_messenger.setHandler(QStringLiteral("zemaro/call_device"),
        [activities = s.activities.get()](const QString &method, const QVariant &argument,
            auto reply) { activities->handle(method, argument, std::move(reply)); });
    m_messenger.setHandler(QStringLiteral("zemaro/private_storage"),
        [profile = s.profileDirectory](const QString &method, const QVariant &, auto reply) {
            reply(handlePrivateStorage(profile, method));
        });
    m_messenger.setHandler(QStringLiteral("zemaro/autostart"),
        [autostart = s.autostart.get()](const QString &method, const QVariant &argument,
            auto reply) { reply(autostart->handle(method, argument)); });
}

DeviceBridge::~DeviceBridge()
{
    // The handlers point into the services that go with the bridge.
    for (const QString &channel : servedChannels())
        m_messenger.setHandler(channel, {});
}

void DeviceBridge::sendLock()
{
    m_messenger.send(QStringLiteral("zemaro/session"), QStringLiteral("lock"), QVariant(),
        [](core::ChannelReply) {});
}

} // namespace host
