/*
 * Builds the requests for contacts, contact requests and blocked users. All methods get their Call
 * from call(), which supplies the client, the registry and the security; accepting, rejecting and
 * cancelling also share decide(). The paged lists keep no position between calls, so the caller
 * passes the cursor for each page. The name given to path() has to match the placeholder in the
 * route, and the compiler does not check that.
 */
#include "api/operations/contacts_api.h"

namespace api {

// The registry is stored as a reference, not a copy, so it must outlive this object.
ContactsApi::ContactsApi(
    std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers)
    : m_client(std::move(client))
    , m_serializers(serializers)
{ }

// Every contact operation declares the device secret.
Call ContactsApi::call(const char *method, std::string_view path) const
{
    return Call(m_client, m_serializers, method, path, Security::DeviceSecret);
}

QCoro::Task<Response<ContactsResponse>> ContactsApi::listContacts(CallOptions options) const
{
    return call("GET", "/api/v1/contacts").send<ContactsResponse>(std::move(options));
}

QCoro::Task<Response<RemoveContactResponse>> ContactsApi::removeContact(
    std::string_view userId, CallOptions options) const
{
    return call("DELETE", "/api/v1/contacts/{userId}")
        .path("userId", userId)
        .send<RemoveContactResponse>(std::move(options));
}

QCoro::Task<Response<ContactRequestResponse>> ContactsApi::sendContactRequest(
    std::string_view requestId, const SendContactRequestRequest &sendContactRequestRequest,
    CallOptions options) const
{
    // The id travels in the path and the content in the body. To repeat a send whose answer was
    // lost, the caller must pass the same requestId again; a fresh id would make it another
    // request.
    return call("PUT", "/api/v1/contact-requests/{requestId}")
        .path("requestId", requestId)
        .body(sendContactRequestRequest)
        .send<ContactRequestResponse>(std::move(options));
}

QCoro::Task<Response<ContactRequestResponse>> ContactsApi::getContactRequest(
    std::string_view requestId, CallOptions options) const
{
    return call("GET", "/api/v1/contact-requests/{requestId}")
        .path("requestId", requestId)
        .send<ContactRequestResponse>(std::move(options));
}

QCoro::Task<Response<ContactRequestStatus>> ContactsApi::getContactRequestStatus(
    std::string_view requestId, CallOptions options) const
{
    // Answers with ContactRequestStatus, not the ContactRequestResponse that getContactRequest
    // returns, so the two reads are not interchangeable for a caller.
    return call("GET", "/api/v1/contact-requests/{requestId}/status")
        .path("requestId", requestId)
        .send<ContactRequestStatus>(std::move(options));
}

QCoro::Task<Response<ContactRequestMetadata>> ContactsApi::getContactRequestMetadata(
    CallOptions options) const
{
    // "metadata" is a fixed word in the place where the single-request routes have their id, so
    // there is no path value to fill in.
    return call("GET", "/api/v1/contact-requests/metadata")
        .send<ContactRequestMetadata>(std::move(options));
}

QCoro::Task<Response<ContactRequestsResponse>> ContactsApi::listIncomingContactRequests(
    const std::optional<std::string> &cursor, CallOptions options) const
{
    // An empty optional leaves the parameter out of the URL; a cursor of "c2" gives ?cursor=c2. An
    // optional holding an empty string is not the same as no cursor.
    return call("GET", "/api/v1/contact-requests/incoming")
        .query("cursor", cursor)
        .send<ContactRequestsResponse>(std::move(options));
}

QCoro::Task<Response<ContactRequestsResponse>> ContactsApi::listOutgoingContactRequests(
    const std::optional<std::string> &cursor, CallOptions options) const
{
    return call("GET", "/api/v1/contact-requests/outgoing")
        .query("cursor", cursor)
        .send<ContactRequestsResponse>(std::move(options));
}

// The three decisions are the same POST apart from the last path segment, so each caller passes
// its whole route. That route must contain {requestId}, the one placeholder filled here: with id
// "r7" the accept route becomes /api/v1/contact-requests/r7/accept.
QCoro::Task<Response<ContactRequestResponse>> ContactsApi::decide(
    std::string_view path, std::string_view requestId, CallOptions options) const
{
    return call("POST", path)
        .path("requestId", requestId)
        .send<ContactRequestResponse>(std::move(options));
}

QCoro::Task<Response<ContactRequestResponse>> ContactsApi::acceptContactRequest(
    std::string_view requestId, CallOptions options) const
{
    return decide("/api/v1/contact-requests/{requestId}/accept", requestId, std::move(options));
}

QCoro::Task<Response<ContactRequestResponse>> ContactsApi::rejectContactRequest(
    std::string_view requestId, CallOptions options) const
{
    return decide("/api/v1/contact-requests/{requestId}/reject", requestId, std::move(options));
}

QCoro::Task<Response<ContactRequestResponse>> ContactsApi::cancelContactRequest(
    std::string_view requestId, CallOptions options) const
{
    return decide("/api/v1/contact-requests/{requestId}/cancel", requestId, std::move(options));
}

QCoro::Task<Response<BlockedUsersResponse>> ContactsApi::listBlockedUsers(
    const std::optional<std::string> &cursor, CallOptions options) const
{
    return call("GET", "/api/v1/blocked-users")
        .query("cursor", cursor)
        .send<BlockedUsersResponse>(std::move(options));
}

QCoro::Task<Response<BlockUserResponse>> ContactsApi::blockUser(
    std::string_view userId, CallOptions options) const
{
    // Blocking and unblocking share route and answer type and differ in the HTTP method alone.
    // Swapping PUT and DELETE would still compile but reverse the action.
    return call("PUT", "/api/v1/blocked-users/{userId}")
        .path("userId", userId)
        .send<BlockUserResponse>(std::move(options));
}

QCoro::Task<Response<BlockUserResponse>> ContactsApi::unblockUser(
    std::string_view userId, CallOptions options) const
{
    return call("DELETE", "/api/v1/blocked-users/{userId}")
        .path("userId", userId)
        .send<BlockUserResponse>(std::move(options));
}

} // namespace api
