/*
 * Defines the lcStorage logging category, which logging rules address as "app.storage".
 */
#include "core/storage/storage_logging.h"

Q_LOGGING_CATEGORY(lcStorage, "app.storage")
