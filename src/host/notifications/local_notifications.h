#pragma once

// The host's notification service for App: it posts App's notifications through the desktop's
// freedesktop notification server over D-Bus, remembers what is still shown, reports clicks to
// App, and answers App's housekeeping of delivered notifications.
//
// Channels served on the host's end:
//   "vesk/local_notifications": "initialize" -> bool; "show" {id, title, body, thread, sound,
//     payload, urgent} -> null; "cancel" {id} -> null; "launchPayload" -> null (the desktop
//     does not start programs from a notification); "requestPermission" -> null. The host
//     calls App's "tap" {payload} when the user activates a notification.
//   "zemaro/system_notifications": "capture" {group} -> [{id, time}]; "clearCaptured"
//     {items} -> null.

#include "core/channels/host_messenger.h"

#include <QDBusConnection>
#include <QObject>
#include <memory>

namespace host {

struct NotificationOptions
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Where "notification_<name>.wav" files lie.
    QString soundDirectory;
};

// Serves both channels on `hostEnd` until the returned object is destroyed; keep it for the
// life of the program. Runs on the main thread.
std::unique_ptr<QObject> installNotifications(
    core::HostMessenger &hostEnd, NotificationOptions options = {});

} // namespace host
