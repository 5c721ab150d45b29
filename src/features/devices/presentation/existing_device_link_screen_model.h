#pragma once

// The existing device's side of a link: the code to scan, then the joining device with the
// safety code, and the approval that hands the account over. Closes with true once the new
// device completed, with false when the user declined.

#include "existing_link_port.h"

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace devices {

class ExistingDeviceLinkScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the navigator")
    // "code" (the QR code), "joined" (name and safety code), else "waiting".
    Q_PROPERTY(QString view READ view NOTIFY changed)
    // The QR code's module rows.
    Q_PROPERTY(QStringList qrRows READ qrRows NOTIFY changed)
    // The code's text went to the clipboard, for a new device without a camera.
    Q_PROPERTY(bool codeCopied READ codeCopied NOTIFY changed)
    // The joining device's name (outside text) and platform.
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
    Q_PROPERTY(QString platform READ platform NOTIFY changed)
    // "123 456".
    Q_PROPERTY(QString safetyCode READ safetyCode NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool approved READ approved NOTIFY changed)

public:
    static constexpr int kPollMs = 1000;

    explicit ExistingDeviceLinkScreenModel(ExistingLinkPort port, QObject *parent = nullptr);
    ~ExistingDeviceLinkScreenModel() override;

    QString view() const;
    QStringList qrRows() const { return m_qrRows; }
    QString deviceName() const;
    QString platform() const;
    QString safetyCode() const { return m_safetyCode; }
    QString errorText() const { return m_errorText; }
    bool loading() const { return m_loading; }
    bool approved() const { return m_approved; }
    bool codeCopied() const { return m_codeCopied; }
    // Tests poll faster.
    void setPollInterval(int ms) { m_timer.setInterval(ms); }
    bool polling() const { return m_timer.isActive(); }

    // "Подтвердить".
    Q_INVOKABLE void approve() { approveNow(); }
    // "Отклонить".
    Q_INVOKABLE void decline() { declineNow(); }
    // "Скопировать текст кода": the text the QR code holds, onto the clipboard.
    Q_INVOKABLE void copyCode();

signals:
    void changed();
    // The screen closes: true once the new device completed, false when declined.
    void finished(bool linked);

private:
    QCoro::Task<void> startNow();
    QCoro::Task<void> pollNow();
    QCoro::Task<void> approveNow();
    QCoro::Task<void> declineNow();
    void keep(api::LinkStatus status);
    void fail(std::exception_ptr failure);

    ExistingLinkPort m_port;
    QTimer m_timer;
    std::optional<api::LinkStatus> m_status;
    std::optional<std::string> m_newKey;
    std::string m_ownKey;
    QStringList m_qrRows;
    QString m_qrText; // holds the link secret
    QString m_safetyCode;
    QString m_errorText;
    bool m_loading = true;
    bool m_polling = false;
    bool m_approved = false;
    bool m_closed = false;
    bool m_codeCopied = false;
};

} // namespace devices
