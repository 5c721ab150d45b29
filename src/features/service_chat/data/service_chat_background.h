#pragma once

// Security pushes that reach the process in the background. No push service exists on this
// platform, so nothing calls this here; a platform that hands over background pushes does.

#include "features/service_chat/application/security_notice_delivery.h"

#include <QVariantMap>
#include <qcoro/qcorotask.h>
#include <string>

namespace service_chat {

struct BackgroundPush
{
    QVariantMap data;
    bool carriedNotification = false; // the push already showed a visible notification
};

// Acts only on a push whose "securityScope" is this device's: a legacy event goes to
// deliverLegacy, any other to deliver with the push's "through" as the remotely shown bound.
QCoro::Task<void> processServiceChatPush(BackgroundPush message, std::string accountId,
    std::string deviceSecret, SecurityNoticeDelivery delivery);

} // namespace service_chat
