#pragma once

// The send dialog for one peer: the stored-attempt check, the greeting counter and the send,
// whose message stays in the dialog.

#include "features/contact_requests/domain/contact_request.h"
#include "features/contact_requests/presentation/request_screen_links.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace contact_requests {

class SendRequestDialogModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root controller")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool storedAttempt READ storedAttempt NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

public:
    static constexpr int kMaxGreeting = 280;
    static constexpr const char *kTooLong = "Не более 280 символов.";

    SendRequestDialogModel(RequestScreenLinks links, RequestPeer peer, QObject *parent = nullptr);
    ~SendRequestDialogModel() override;

    QString title() const;
    bool checking() const { return m_checking; }
    bool sending() const { return m_sending; }
    bool storedAttempt() const { return m_storedAttempt; }
    QString errorText() const { return m_error; }

    // Code points of the greeting without surrounding white space.
    Q_INVOKABLE static int greetingLength(const QString &text);
    Q_INVOKABLE void checkAttempt();
    Q_INVOKABLE void send(const QString &text);

signals:
    void changed();
    // The request went out: the dialog closes.
    void sent();

private:
    QCoro::Task<void> checkNow();
    QCoro::Task<void> sendNow(QString text);

    RequestScreenLinks m_links;
    RequestPeer m_peer;
    bool m_checking = true;
    bool m_sending = false;
    bool m_storedAttempt = false;
    QString m_error;
};

} // namespace contact_requests
