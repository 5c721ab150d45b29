/*
 * Filters a background push by its device scope and hands it to the notice delivery, as a legacy
 * event or as an ordinary one. Nothing is delivered before the scope has matched.
 */
#include "features/service_chat/data/service_chat_background.h"

#include "features/service_chat/domain/security_push_scope.h"

namespace service_chat {

namespace {

// A decimal integer text, or none: no sign, no blanks, no digits beyond 64 bits.
std::optional<std::int64_t> decimal(const QVariant &value)
{
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString text = value.toString();
    // Eighteen digits reach at most 999999999999999999, below the 64-bit limit of about 9.22e18,
    // so the conversion cannot overflow. Leading zeros pass: "007" gives 7.
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    return text.toLongLong();
}

} // namespace

QCoro::Task<void> processServiceChatPush(BackgroundPush message, std::string accountId,
    std::string deviceSecret, SecurityNoticeDelivery delivery)
{
    if (!SecurityPushScope::matches(message.data, accountId, deviceSecret))
        co_return;
    const auto legacy = message.data.value("legacySecurity");
    // The flag counts as a boolean or as the exact text "true"; "True" or 1 leaves the push
    // ordinary.
    const bool isLegacy = (legacy.typeId() == QMetaType::Bool && legacy.toBool())
        || (legacy.typeId() == QMetaType::QString && legacy.toString() == "true");
    if (isLegacy) {
        co_await delivery.deliverLegacy(message.data, message.carriedNotification);
        co_return;
    }
    // A missing or malformed bound does not stop delivery; it is passed on as none.
    const auto through = decimal(message.data.value("through"));
    co_await delivery.deliver(std::nullopt, through, message.carriedNotification);
}

} // namespace service_chat
