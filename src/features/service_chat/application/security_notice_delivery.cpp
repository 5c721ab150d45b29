/*
 * Takes a security notice from the server or a legacy push to at most one system notification.
 * Both paths claim the notice in a ledger, show it, then mark it complete, or release the claim so
 * that a later attempt can take it. As account and session can change during any wait, current()
 * is asked again between the steps. Only the server path acknowledges; the legacy path works from
 * the push data alone.
 */
#include "features/service_chat/application/security_notice_delivery.h"

#include "features/service_chat/domain/security_push_scope.h"

namespace service_chat {

namespace {

// Closes the ledger on every way out of a delivery.
struct Closing
{
    std::shared_ptr<SecurityNoticeLedger> ledger;
    ~Closing()
    {
        if (ledger)
            ledger->close();
    }
};

bool isSecurityType(const QVariant &type)
{
    const auto text = type.toString();
    // The type is checked as well, because toString() would also convert values that are not
    // strings.
    return type.typeId() == QMetaType::QString
        && (text == "device.connected" || text == "device.pin-locked");
}

bool isTrue(const QVariant &value)
{
    // Accepts a real bool or the exact text "true"; a number 1 or "TRUE" counts as false.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    return value.typeId() == QMetaType::QString && value.toString() == "true";
}

} // namespace

QCoro::Task<bool> SecurityNoticeDelivery::current() const
{
    // Without isCurrent nothing is delivered, while a missing sessionCurrent or an answer of
    // nullopt counts as current. isCurrent is asked again at the end because the session query may
    // have taken time.
    if (!isCurrent || !isCurrent())
        co_return false;
    if (!sessionCurrent)
        co_return true;
    const auto session = co_await sessionCurrent();
    co_return session.value_or(true) && isCurrent();
}

QString SecurityNoticeDelivery::soundName() const
{
    std::optional<QString> name;
    if (sound)
        name = sound();
    return name.value_or(QStringLiteral("classic"));
}

QCoro::Task<void> SecurityNoticeDelivery::deliver(std::optional<std::int64_t> maximumThrough,
    std::optional<std::int64_t> remoteThrough, bool remotelyShown)
{
    Closing closing {openLedger(deviceSecret)};
    auto &ledger = *closing.ledger;
    const bool startCurrent = co_await current();
    if (!startCurrent)
        co_return;
    auto notice = co_await gateway->notice();
    const bool noticeCurrent = co_await current();
    if (!noticeCurrent || !notice || (maximumThrough && notice->through > *maximumThrough))
        co_return;
    // With remoteThrough 5 and a notice through 7, 5 is recorded and acknowledged, then the server
    // is asked again for what is still pending. A remoteThrough of 9 would skip this, as it lies
    // beyond the notice.
    if (remotelyShown && remoteThrough && *remoteThrough > 0 && *remoteThrough <= notice->through) {
        ledger.complete(*remoteThrough);
        co_await gateway->acknowledge(*remoteThrough);
        notice = co_await gateway->notice();
    }
    const bool stillCurrent = co_await current();
    if (!stillCurrent || !notice)
        co_return;
    const std::int64_t through = notice->through;
    // Reached when an earlier delivery completed the notice but its acknowledgement did not get
    // through: it is sent again and nothing is shown.
    if (ledger.handled(through)) {
        co_await gateway->acknowledge(through);
        co_return;
    }
    if (!ledger.claim(through))
        co_return;
    const bool claimCurrent = co_await current();
    if (!claimCurrent) {
        ledger.release();
        co_return;
    }
    const auto visible = screenVisible ? screenVisible() : std::nullopt;
    // Only a definite true skips the notification; an unknown visibility shows it. Either way the
    // notice is completed.
    if (visible != std::optional<bool>(true)) {
        const QString type = QString::fromStdString(notice->type);
        const QString name = soundName();
        auto showing = showSecurity(type, name);
        const bool shown = co_await std::move(showing);
        if (!shown) {
            ledger.release();
            co_return;
        }
    }
    // Recorded before the acknowledgement, so a failure there does not show the notice twice.
    ledger.complete(through);
    const bool ackCurrent = co_await current();
    if (ackCurrent)
        co_await gateway->acknowledge(through);
}

QCoro::Task<void> SecurityNoticeDelivery::deliverLegacy(QVariantMap data, bool remotelyShown)
{
    const auto eventId = data.value("eventId");
    if (!isTrue(data.value("legacySecurity")) || eventId.typeId() != QMetaType::QString
        || !isStrictUuid(eventId.toString().toStdString()) || !isSecurityType(data.value("type")))
        co_return;
    const bool startCurrent = co_await current();
    if (!startCurrent)
        co_return;
    // The id is lowercased so that one event spelled in either case meets the same ledger entry.
    // Each event has its own ledger, hence the fixed position 1.
    Closing closing {openLegacyLedger(deviceSecret, eventId.toString().toLower().toStdString())};
    auto &ledger = *closing.ledger;
    const bool openCurrent = co_await current();
    if (!openCurrent)
        co_return;
    if (remotelyShown) {
        ledger.complete(1);
        co_return;
    }
    if (!ledger.claim(1))
        co_return;
    const bool showCurrent = co_await current();
    if (!showCurrent) {
        ledger.release();
        co_return;
    }
    const QString type = data.value("type").toString();
    const QString name = soundName();
    auto showing = showSecurity(type, name);
    const bool shown = co_await std::move(showing);
    if (shown)
        ledger.complete(1);
    else
        ledger.release();
}

std::function<std::shared_ptr<SecurityNoticeLedger>(const std::string &)> ledgerOpener(
    std::string directory)
{
    return [directory](const std::string &secret) {
        return SecurityNoticeLedger::open(
            directory + "/" + SecurityNoticeLedger::kFileName, secret);
    };
}

std::function<std::shared_ptr<SecurityNoticeLedger>(const std::string &, const std::string &)>
legacyLedgerOpener(std::string directory)
{
    return [directory](const std::string &secret, const std::string &eventId) {
        return SecurityNoticeLedger::openLegacy(
            directory + "/" + SecurityNoticeLedger::kFileName, secret, eventId);
    };
}

} // namespace service_chat
