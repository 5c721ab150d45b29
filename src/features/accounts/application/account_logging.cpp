/*
 * Defines the lcAccounts logging category, which logging rules address as "app.accounts".
 */
#include "features/accounts/application/account_logging.h"

Q_LOGGING_CATEGORY(lcAccounts, "app.accounts")
