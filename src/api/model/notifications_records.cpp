#include "api/model/diagnostics.h"
#include "api/model/push_registration.h"
#include "api/model/record_areas.h"
#include "api/serializer_registry.h"

namespace api {

void registerNotificationsRecords(SerializerRegistry &registry)
{
    registry.add<PushRegistration>();
    registry.add<PushRegistrationResponse>();
    // No operation sends these; the diagnostics reports build the same shapes by hand.
    registry.add<ClientDiagnosticRequest>();
    registry.add<ClientDiagnosticFrame>();
    registry.add<BindDiagnosticInstallationRequest>();
}

} // namespace api
