#pragma once

// What the controller and the notice delivery ask of the service chat's server side.

#include "features/service_chat/domain/service_chat.h"

#include <qcoro/qcorotask.h>

namespace service_chat {

class ServiceChatGateway
{
public:
    virtual ~ServiceChatGateway() = default;
    virtual QCoro::Task<ServiceSummary> summary() = 0;
    virtual QCoro::Task<ServicePage> changes(std::int64_t after, std::int64_t through) = 0;
    virtual QCoro::Task<ServicePage> history(std::optional<std::int64_t> before) = 0;
    virtual QCoro::Task<ServiceSummary> read(std::int64_t through) = 0;
    virtual QCoro::Task<ServiceSummary> clear(std::string operationId) = 0;
    virtual QCoro::Task<std::optional<SecurityNotice>> notice() = 0;
    virtual QCoro::Task<void> acknowledge(std::int64_t through) = 0;
};

} // namespace service_chat
