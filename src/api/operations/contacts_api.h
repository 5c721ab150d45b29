// The contact area: the contact list, contact requests and blocked users. Callers put
// "Authorization" into the options' headers; the operations add no credential of their own.
#pragma once

#include "api/model/blocked_users.h"
#include "api/model/contact_requests.h"
#include "api/model/contacts.h"
#include "api/operations/call.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace api {

class ContactsApi
{
public:
    ContactsApi(std::shared_ptr<core::HttpClient> client, const SerializerRegistry &serializers);

    // GET /api/v1/contacts: the whole list, no paging.
    QCoro::Task<Response<ContactsResponse>> listContacts(CallOptions options = {}) const;
    // DELETE /api/v1/contacts/{userId}
    QCoro::Task<Response<RemoveContactResponse>> removeContact(
        std::string_view userId, CallOptions options = {}) const;

    // PUT /api/v1/contact-requests/{requestId}: the sender chooses the id, so a resend is the same
    // request.
    QCoro::Task<Response<ContactRequestResponse>> sendContactRequest(std::string_view requestId,
        const SendContactRequestRequest &sendContactRequestRequest, CallOptions options = {}) const;
    // GET /api/v1/contact-requests/{requestId}
    QCoro::Task<Response<ContactRequestResponse>> getContactRequest(
        std::string_view requestId, CallOptions options = {}) const;
    // GET /api/v1/contact-requests/{requestId}/status
    QCoro::Task<Response<ContactRequestStatus>> getContactRequestStatus(
        std::string_view requestId, CallOptions options = {}) const;
    // GET /api/v1/contact-requests/metadata
    QCoro::Task<Response<ContactRequestMetadata>> getContactRequestMetadata(
        CallOptions options = {}) const;
    // GET /api/v1/contact-requests/incoming[?cursor=]
    QCoro::Task<Response<ContactRequestsResponse>> listIncomingContactRequests(
        const std::optional<std::string> &cursor = {}, CallOptions options = {}) const;
    // GET /api/v1/contact-requests/outgoing[?cursor=]
    QCoro::Task<Response<ContactRequestsResponse>> listOutgoingContactRequests(
        const std::optional<std::string> &cursor = {}, CallOptions options = {}) const;
    // POST /api/v1/contact-requests/{requestId}/accept, /reject and /cancel: no body.
    QCoro::Task<Response<ContactRequestResponse>> acceptContactRequest(
        std::string_view requestId, CallOptions options = {}) const;
    QCoro::Task<Response<ContactRequestResponse>> rejectContactRequest(
        std::string_view requestId, CallOptions options = {}) const;
    QCoro::Task<Response<ContactRequestResponse>> cancelContactRequest(
        std::string_view requestId, CallOptions options = {}) const;

    // GET /api/v1/blocked-users[?cursor=]
    QCoro::Task<Response<BlockedUsersResponse>> listBlockedUsers(
        const std::optional<std::string> &cursor = {}, CallOptions options = {}) const;
    // PUT and DELETE /api/v1/blocked-users/{userId}: no body either way.
    QCoro::Task<Response<BlockUserResponse>> blockUser(
        std::string_view userId, CallOptions options = {}) const;
    QCoro::Task<Response<BlockUserResponse>> unblockUser(
        std::string_view userId, CallOptions options = {}) const;

private:
    Call call(const char *method, std::string_view path) const;
    QCoro::Task<Response<ContactRequestResponse>> decide(
        std::string_view path, std::string_view requestId, CallOptions options) const;

    std::shared_ptr<core::HttpClient> m_client;
    const SerializerRegistry &m_serializers;
};

} // namespace api
