#pragma once

// The first screen of a device that joins an existing account: this device's name, then either
// show a link code or scan the code of a signed-in computer.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <qcoro/qcorotask.h>

namespace devices {

class NewDeviceLinkScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the navigator")
    // The name field; the screen writes it back as the user types.
    Q_PROPERTY(QString deviceName READ deviceName WRITE setDeviceName NOTIFY deviceNameChanged)

public:
    static constexpr int kMaxName = 64;

    // `suggestion` gives this computer's own name (DeviceName::load in the program).
    explicit NewDeviceLinkScreenModel(
        std::function<QCoro::Task<QString>()> suggestion, QObject *parent = nullptr);

    QString deviceName() const { return m_deviceName; }
    void setDeviceName(const QString &name);

    // "Показать QR-код": the session without a scanned text.
    Q_INVOKABLE void showCode() { open({}); }
    // The scanner answered with a text.
    Q_INVOKABLE void scanned(const QString &text) { open(text); }

signals:
    void deviceNameChanged();
    // A snack bar text.
    void notice(const QString &text);
    // The session screen opens with the trimmed name and the scanned text (empty: none).
    void sessionRequested(const QString &name, const QString &scannedText);

private:
    void open(const QString &scannedText);
    QCoro::Task<void> suggest(std::function<QCoro::Task<QString>()> suggestion);

    QString m_deviceName = QStringLiteral("Linux");
};

} // namespace devices
