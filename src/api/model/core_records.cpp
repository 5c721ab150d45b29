/*
 * Enters the health answer and the two error records, general and validation, into the registry
 * passed in.
 */
#include "api/model/api_error.h"
#include "api/model/health_response.h"
#include "api/model/record_areas.h"
#include "api/serializer_registry.h"

namespace api {

void registerCoreRecords(SerializerRegistry &registry)
{
    registry.add<HealthResponse>();
    registry.add<ApiError>();
    registry.add<ApiValidationError>();
}

} // namespace api
