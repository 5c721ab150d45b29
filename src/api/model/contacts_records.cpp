/*
 * Enters the records for contacts, blocked users and contact requests into the registry the caller
 * passes in. Records nested in an answer, such as ContactItem and EncryptedGreeting, are added by
 * their own type as well as the answers that hold them.
 */
#include "api/model/blocked_users.h"
#include "api/model/contact_requests.h"
#include "api/model/contacts.h"
#include "api/model/record_areas.h"
#include "api/serializer_registry.h"

namespace api {

void registerContactsRecords(SerializerRegistry &registry)
{
    registry.add<ContactsResponse>();
    registry.add<ContactItem>();
    registry.add<RemoveContactResponse>();
    registry.add<BlockUserResponse>();
    registry.add<BlockedUsersResponse>();
    registry.add<BlockedUserItem>();
    registry.add<SendContactRequestRequest>();
    registry.add<ContactRequestResponse>();
    registry.add<ContactRequestsResponse>();
    registry.add<ContactRequestItem>();
    registry.add<ContactRequestErrors>();
    registry.add<ContactRequestMetadata>();
    registry.add<ContactRequestStatus>();
    registry.add<EncryptedGreeting>();
}

} // namespace api
