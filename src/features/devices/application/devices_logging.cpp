/*
 * Defines the app.devices category, the name Qt's logging filter rules match.
 */
#include "devices_logging.h"

Q_LOGGING_CATEGORY(lcDevices, "app.devices")
