/*
 * Drives the dialog that sends a contact request to one peer. checkAttempt() looks up whether an
 * attempt for the peer is stored, send() checks the length and starts sendNow(), and a failed send
 * runs the lookup again. Both coroutines report through the flags, m_error and changed; sent
 * follows a send that succeeded.
 */
#include "features/contact_requests/presentation/send_request_dialog_model.h"

#include "features/contact_requests/application/contact_requests_controller.h"
#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contact_requests/data/request_greeting_store.h"
#include "features/contacts/domain/contact.h"

#include <QPointer>

namespace contact_requests {

namespace {

bool outerSpace(char32_t c)
{
    // U+FEFF is named apart because QChar::isSpace does not count it as white space.
    return c == 0xFEFF || QChar::isSpace(c);
}

} // namespace

SendRequestDialogModel::SendRequestDialogModel(
    RequestScreenLinks links, RequestPeer peer, QObject *parent)
    : QObject(parent)
    , m_links(std::move(links))
    , m_peer(std::move(peer))
{ }

SendRequestDialogModel::~SendRequestDialogModel() = default;

QString SendRequestDialogModel::title() const
{
    const auto displayName = m_peer.displayName
        ? std::optional<QString>(QString::fromStdString(*m_peer.displayName))
        : std::nullopt;
    return QStringLiteral("Запрос: ")
        + contacts::contactTitle(displayName, QString::fromStdString(m_peer.nickname));
}

int SendRequestDialogModel::greetingLength(const QString &text)
{
    // UCS-4 makes a surrogate pair count as one. Two spaces, "ok" and one space give 5 points;
    // first stops at 2, last at 4, so the length is 2. Blank text gives 0.
    const QList<uint> points = text.toUcs4();
    qsizetype first = 0;
    qsizetype last = points.size();
    while (first < last && outerSpace(points[first]))
        ++first;
    while (last > first && outerSpace(points[last - 1]))
        --last;
    return static_cast<int>(last - first);
}

void SendRequestDialogModel::checkAttempt()
{
    checkNow();
}

QCoro::Task<void> SendRequestDialogModel::checkNow()
{
    QPointer guard(this);
    m_checking = true;
    emit changed();
    std::optional<bool> stored;
    QString failure;
    try {
        const auto service = co_await m_links.service();
        const auto attempt = co_await service->store()->attemptForPeer(m_peer.id);
        stored = attempt.has_value();
    } catch (...) {
        failure = QString::fromStdString(
            ContactRequestsController::failureMessage(std::current_exception()));
    }
    if (!guard)
        co_return;
    m_checking = false;
    // A failed check keeps the earlier m_storedAttempt. A successful one leaves m_error alone, so
    // the message of a failed send stays visible.
    if (stored)
        m_storedAttempt = *stored;
    else
        m_error = failure;
    emit changed();
}

void SendRequestDialogModel::send(const QString &text)
{
    if (m_sending)
        return;
    // Exactly 280 code points still pass.
    if (greetingLength(text) > kMaxGreeting) {
        m_error = QString::fromUtf8(kTooLong);
        emit changed();
        return;
    }
    sendNow(text);
}

QCoro::Task<void> SendRequestDialogModel::sendNow(QString text)
{
    QPointer guard(this);
    m_sending = true;
    m_error.clear();
    emit changed();
    const auto controller = m_links.controller;
    const auto message = co_await controller->send(m_peer.id, text.toStdString());
    if (!guard)
        co_return; // closed meanwhile: the send went on, its result is not shown
    m_sending = false;
    if (!message) {
        emit changed();
        // Emitted last, with the sending flag already cleared, because a listener may close the
        // dialog here.
        emit sent();
        co_return;
    }
    m_error = QString::fromStdString(*message);
    emit changed();
    checkNow(); // a send that left a stored attempt turns the dialog into the repeat form
}

} // namespace contact_requests
