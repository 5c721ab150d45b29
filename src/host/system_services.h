#pragma once

// The desktop services behind the channels, on the buses and devices this session has.

#include "host/call_activities.h"

#include <QDBusConnection>

namespace host {

// The freedesktop screen-saver inhibitor ("org.freedesktop.ScreenSaver") on `bus`.
std::unique_ptr<AwakeInhibitor> screenSaverInhibitor(QDBusConnection bus);

} // namespace host
