#include "api/model/record_areas.h"
#include "api/model/register_user.h"
#include "api/serializer_registry.h"

namespace api {

void registerAccountsRecords(SerializerRegistry &registry)
{
    registry.add<RegisterUserResponse>();
    registry.add<RegisteredAccount>();
    registry.add<RegistrationErrors>();
}

} // namespace api
