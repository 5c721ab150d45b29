/*
 * Defines the logging category that the settings code writes warnings to.
 */
#include "features/settings/application/settings_logging.h"

Q_LOGGING_CATEGORY(lcSettings, "app.settings")
