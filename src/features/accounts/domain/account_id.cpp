#include "features/accounts/domain/account_id.h"

#include "core/id/uuid.h"

namespace accounts {

bool isValidAccountId(std::string_view text)
{
    const auto id = core::Uuid::parse(text); // canonical lower case, never all-zero
    if (!id || id->version() != 4)
        return false;
    return (id->bytes()[8] & 0xc0) == 0x80; // the RFC variant
}

} // namespace accounts
