#pragma once

// The one logging category of device linking and the device list.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDevices)
