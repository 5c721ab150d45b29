#pragma once

#include "features/accounts/presentation/account_state_watch.h"
#include "features/accounts/presentation/logout_button_model.h"
#include "features/settings/domain/app_settings.h"

#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace QCoro {
template <typename T> class Task;
}

namespace settings {

class SettingsController;

// The settings page: every preference as the controller holds it, changed only through the
// controller (its message, if any, comes back as `notice`), and the rows that lead to other
// areas' pages. The auto-lock dialog's rule lives here too.
class SettingsScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the navigator")
    Q_PROPERTY(bool messageNotifications READ messageNotifications NOTIFY settingsChanged)
    Q_PROPERTY(bool requestNotifications READ requestNotifications NOTIFY settingsChanged)
    Q_PROPERTY(bool emergencyNotifications READ emergencyNotifications NOTIFY settingsChanged)
    Q_PROPERTY(int notificationSoundIndex READ notificationSoundIndex NOTIFY settingsChanged)
    Q_PROPERTY(bool sendTyping READ sendTyping NOTIFY settingsChanged)
    Q_PROPERTY(bool sendReadReceipts READ sendReadReceipts NOTIFY settingsChanged)
    Q_PROPERTY(bool sendLinkPreviews READ sendLinkPreviews NOTIFY settingsChanged)
    // "system", "light" or "dark".
    Q_PROPERTY(QString theme READ theme NOTIFY settingsChanged)
    Q_PROPERTY(int textScaleIndex READ textScaleIndex NOTIFY settingsChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY settingsChanged)
    Q_PROPERTY(QString autoLockSubtitle READ autoLockSubtitle NOTIFY settingsChanged)
    Q_PROPERTY(int autoLockMinutes READ autoLockMinutes NOTIFY settingsChanged)
    Q_PROPERTY(QStringList soundLabels READ soundLabels CONSTANT)
    Q_PROPERTY(QStringList textScaleLabels READ textScaleLabels CONSTANT)
    // Which account rows are there: the PIN rows need an active account and follow its session.
    Q_PROPERTY(bool showSetPin READ showSetPin NOTIFY accountChanged)
    Q_PROPERTY(bool showPinRows READ showPinRows NOTIFY accountChanged)
    Q_PROPERTY(bool showPanicPin READ showPanicPin NOTIFY accountChanged)
    // A log-out runs: the page cannot be left.
    Q_PROPERTY(bool busy READ busy NOTIFY accountChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(accounts::LogoutButtonModel *logoutButton READ logoutButton CONSTANT)

public:
    using PermissionRequest = std::function<QCoro::Task<void>()>;

    // `requestPermission` asks the system to show notifications (the notification service's
    // request when not given).
    SettingsScreenModel(core::state::Container &container, QObject *parent = nullptr,
        PermissionRequest requestPermission = {});
    ~SettingsScreenModel() override;

    // What the PIN rows follow: the active account's PIN session, given by the application
    // (this area does not see the PIN lock). A PIN is set when the session has one; the panic
    // PIN needs a session with an envelope identity.
    struct PinRows
    {
        bool pinSet = false;
        bool panicAvailable = false;
    };
    void setPinRows(PinRows rows);

    const AppSettings &current() const;
    bool messageNotifications() const { return current().messageNotifications; }
    bool requestNotifications() const { return current().requestNotifications; }
    bool emergencyNotifications() const { return current().emergencyNotifications; }
    int notificationSoundIndex() const { return int(current().notificationSound); }
    bool sendTyping() const { return current().sendTyping; }
    bool sendReadReceipts() const { return current().sendReadReceipts; }
    bool sendLinkPreviews() const { return current().sendLinkPreviews; }
    QString theme() const { return QString::fromLatin1(toString(current().theme)); }
    int textScaleIndex() const;
    bool startAtLogin() const { return current().startWithMacos; }
    int autoLockMinutes() const { return current().autoLockMinutes; }
    QString autoLockSubtitle() const { return autoLockSubtitleFor(current().autoLockMinutes); }
    QStringList soundLabels() const;
    QStringList textScaleLabels() const;
    bool showSetPin() const;
    bool showPinRows() const;
    bool showPanicPin() const;
    bool busy() const;
    QString versionText() const;
    // The version as the about rows and the licence page show it: "0.1.0 (57)".
    static QString currentVersionText();
    accounts::LogoutButtonModel *logoutButton() const { return m_logoutButton; }

    // A switch by its member name ("messageNotifications", "sendTyping", "startWithMacos"...).
    Q_INVOKABLE void setSwitch(const QString &member, bool on);
    // A choice list that reports no selection (-1) changes nothing.
    Q_INVOKABLE void setNotificationSoundIndex(int index);
    Q_INVOKABLE void setTextScaleIndex(int index);
    Q_INVOKABLE void setTheme(const QString &theme);
    // What the auto-lock dialog closed with (0: off).
    Q_INVOKABLE void setAutoLockMinutes(int minutes);
    Q_INVOKABLE void openDeleteAccount();
    Q_INVOKABLE void openPrivacy();
    // A row that opens another area's page: "profile", "devices", "callAudio", "callVideo",
    // "panicPin", "pinSetup", "pinChange", "pinRemove", "licences".
    Q_INVOKABLE void openPage(const QString &page) { emit pageRequested(page); }

    // The auto-lock dialog: its field starts with the minutes, or 5 when off; a save is refused
    // with the returned text unless the field is a whole number from 1 to 1440.
    Q_INVOKABLE static QString autoLockInitialText(int minutes);
    Q_INVOKABLE static QString autoLockError(const QString &text);
    static QString autoLockSubtitleFor(int minutes);

signals:
    void settingsChanged();
    void accountChanged();
    // A message for the user, shown unchanged in a transient notice.
    void notice(const QString &text);
    void pageRequested(const QString &page);

private:
    QCoro::Task<void> changeNow(AppSettings settings, bool notificationChange);
    void change(AppSettings settings, bool notificationChange = false);

    core::state::Container &m_container;
    std::shared_ptr<SettingsController> m_controller;
    accounts::AccountStateWatch m_account;
    accounts::LogoutButtonModel *m_logoutButton;
    PermissionRequest m_requestPermission;
    PinRows m_pinRows;
};

} // namespace settings
