#pragma once

// What the request screens, the send dialog and the home's requests port stand on: the
// account's request controller and, for the dialog's stored-attempt check, its service.

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace contact_requests {

class ContactRequestsController;
class ContactRequestsService;

struct RequestScreenLinks
{
    std::shared_ptr<ContactRequestsController> controller;
    std::function<QCoro::Task<std::shared_ptr<ContactRequestsService>>()> service;
};

} // namespace contact_requests
