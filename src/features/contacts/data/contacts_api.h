#pragma once

#include "features/accounts/domain/device_secret.h"
#include "features/contacts/data/contacts_gateway.h"

#include <memory>

namespace api {
class ContactsApi;
}

namespace contacts {

// The app side of the contact operations, with the device secret on every request.
class ContactsApi final : public ContactsGateway
{
public:
    ContactsApi(std::shared_ptr<api::ContactsApi> api, accounts::DeviceSecret secret);
    QCoro::Task<std::vector<Contact>> list() override;
    QCoro::Task<void> remove(QString userId) override;

private:
    std::shared_ptr<api::ContactsApi> m_api;
    accounts::DeviceSecret m_secret;
};

} // namespace contacts
