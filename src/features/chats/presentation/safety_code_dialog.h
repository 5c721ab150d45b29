#pragma once

// The state of the safety-code comparison dialog: the emoji and digit views, the QR code of the
// own code, the peer's scanned code, and a single result.

#include "features/chats/application/safety_codes.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace chats {

struct SafetyEmoji
{
    const char *emoji;
    const char *name;
};
const std::array<SafetyEmoji, 64> &safetyEmojiTable();

// Groups of five, three groups to a line.
QString formatSafetyNumber(const QString &digits);

class SafetyCodeDialogModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the chat screen")
    Q_PROPERTY(QString peerName READ peerName CONSTANT)
    Q_PROPERTY(QString formattedNumber READ formattedNumber CONSTANT)
    Q_PROPERTY(QString scannableCode READ scannableCode CONSTANT)
    Q_PROPERTY(QStringList qrRows READ qrRows CONSTANT)
    Q_PROPERTY(QVariantList emoji READ emoji CONSTANT)
    Q_PROPERTY(bool codeAvailable READ codeAvailable CONSTANT)
    Q_PROPERTY(bool verified READ verified CONSTANT)
    Q_PROPERTY(bool emojiVerified READ emojiVerified CONSTANT)
    Q_PROPERTY(bool details READ details NOTIFY changed)
    Q_PROPERTY(bool mismatch READ mismatch NOTIFY changed)
    Q_PROPERTY(bool scanning READ scanning NOTIFY changed)
    Q_PROPERTY(bool done READ done NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    SafetyCodeDialogModel(QString safetyNumber, QString scannableCode, QString peerName,
        bool verified, bool emojiVerified, QObject *parent = nullptr);

    QString peerName() const { return m_peerName; }
    QString formattedNumber() const;
    QString scannableCode() const { return m_scannable; }
    QStringList qrRows() const { return m_qrRows; }
    QVariantList emoji() const;
    bool codeAvailable() const { return m_indices.has_value(); }
    bool verified() const { return m_verified; }
    bool emojiVerified() const { return m_emojiVerified; }
    bool details() const { return m_details; }
    bool mismatch() const { return m_mismatch; }
    bool scanning() const { return m_scanning; }
    bool done() const { return m_done; }
    QString message() const { return m_message; }
    std::optional<SafetyVerificationMethod> result() const { return m_result; }

    Q_INVOKABLE void toggleDetails();
    Q_INVOKABLE void reject();
    // "full", "emoji" or "" (closed).
    Q_INVOKABLE void finish(const QString &method);
    // Asks the view for the scanner; it answers with scanFinished or scanFailed.
    Q_INVOKABLE void scan();
    Q_INVOKABLE void scanFinished(const QString &text);
    Q_INVOKABLE void scanFailed();
    // The dialog left the screen; a late scan result is dropped.
    Q_INVOKABLE void dismissed();

signals:
    void changed();
    void scanRequested();
    void finished(const QString &method);

private:
    void scanEnded();

    QString m_number;
    QString m_scannable;
    QString m_peerName;
    QStringList m_qrRows;
    std::optional<SafetyEmojiIndices> m_indices;
    bool m_verified = false;
    bool m_emojiVerified = false;
    bool m_details = false;
    bool m_mismatch = false;
    bool m_scanning = false;
    bool m_done = false;
    bool m_shown = true;
    QString m_message;
    std::optional<SafetyVerificationMethod> m_result;
};

} // namespace chats
