#pragma once

#include "features/accounts/presentation/account_state_watch.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <string>

namespace accounts {

// The registration screen: creates an account, or continues an attempt stored on this device
// ("pending mode"). It shows the account state and calls the account controller; the fields
// and the consent tick are the screen's own and start empty with every new screen.
class RegistrationScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root view")
    // A stored attempt is being finished: the fields show it and cannot be edited.
    Q_PROPERTY(bool pendingMode READ pendingMode NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(QString title READ title NOTIFY stateChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY stateChanged)
    Q_PROPERTY(QString submitLabel READ submitLabel NOTIFY stateChanged)
    Q_PROPERTY(bool fieldsEnabled READ fieldsEnabled NOTIFY stateChanged)
    // The link to the new-device screen: only for a new account.
    Q_PROPERTY(bool showLinkButton READ showLinkButton NOTIFY stateChanged)
    Q_PROPERTY(QString nicknameError READ nicknameError NOTIFY stateChanged)
    Q_PROPERTY(QString displayNameError READ displayNameError NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(QString nickname READ nickname WRITE setNickname NOTIFY nicknameChanged)
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY displayNameChanged)
    Q_PROPERTY(bool consent READ consent WRITE setConsent NOTIFY consentChanged)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY canSubmitChanged)
    // The address of the site page the browser did not open, for the user to open by hand;
    // empty once one opened.
    Q_PROPERTY(QString unopenedLink READ unopenedLink NOTIFY unopenedLinkChanged)

public:
    explicit RegistrationScreenModel(core::state::Container &container, QObject *parent = nullptr);

    bool pendingMode() const;
    bool busy() const;
    QString title() const;
    QString subtitle() const;
    QString submitLabel() const;
    bool fieldsEnabled() const { return !busy() && !pendingMode(); }
    bool showLinkButton() const { return !pendingMode(); }
    QString nicknameError() const { return fieldError("nickname"); }
    QString displayNameError() const { return fieldError("displayName"); }
    QString errorText() const;
    QString nickname() const { return m_nickname; }
    QString displayName() const { return m_displayName; }
    bool consent() const { return m_consent; }
    bool canSubmit() const { return !busy() && m_consent; }

    void setNickname(const QString &nickname);
    void setDisplayName(const QString &displayName);
    void setConsent(bool consent);

    // The main button and the done key of the name field; nothing without the consent tick.
    Q_INVOKABLE void submit();
    QString unopenedLink() const { return m_unopenedLink; }
    Q_INVOKABLE void openTerms();
    Q_INVOKABLE void openPrivacy();
    Q_INVOKABLE void openDeviceLink() { emit pageRequested(QStringLiteral("newDeviceLink")); }

signals:
    void stateChanged();
    void nicknameChanged();
    void displayNameChanged();
    void consentChanged();
    void canSubmitChanged();
    void unopenedLinkChanged();
    // A page of another area to push ("newDeviceLink").
    void pageRequested(const QString &page);

private:
    void onStateChanged();
    QString fieldError(const char *field) const;
    void open(const QString &path);

    core::state::Container &m_container;
    AccountStateWatch m_watch;
    QString m_nickname;
    QString m_displayName;
    bool m_consent = false;
    bool m_lastCanSubmit = false;
    QString m_unopenedLink;
    // The account the fields last followed (none: there was none), once a state was seen.
    bool m_seenState = false;
    std::optional<std::string> m_filledFrom;
};

} // namespace accounts
