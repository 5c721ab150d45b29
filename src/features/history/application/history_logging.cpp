/*
 * Defines the "app.history" logging category behind lcHistory.
 */
#include "features/history/application/history_logging.h"

Q_LOGGING_CATEGORY(lcHistory, "app.history")
