/*
 * Turns input from the page into whole-record settings changes. The preference setters copy the
 * controller's current settings, alter one field and hand the copy to change(), which starts
 * changeNow(); that awaits the controller's update and emits `notice` when a message comes back.
 * Readers go through current(), so they show what the controller holds, and its settingsChanged
 * signal is passed on. The account rows combine the watched account state with m_pinRows, and both
 * sources report through accountChanged.
 */
#include "features/settings/presentation/settings_screen_model.h"

#include "core/config/app_info.h"
#include "core/config/product_site.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/notifications/app_notifications.h"
#include "features/accounts/presentation/logout_button_model.h"
#include "features/settings/application/settings_providers.h"

#include <QPointer>
#include <cmath>
#include <qcoro/qcorotask.h>

namespace settings {

namespace {

// Listed by the numeric value of NotificationSound: the list index is cast to the enum in
// setNotificationSoundIndex() and back in notificationSoundIndex(), so reordering these would put
// a label on another sound.
const char *const kSoundLabels[] = {"Спокойный", "Громкий", "Классический", "Без звука"};

bool anyNotificationOn(const AppSettings &s)
{
    return s.messageNotifications || s.requestNotifications || s.emergencyNotifications;
}

} // namespace

SettingsScreenModel::SettingsScreenModel(
    core::state::Container &container, QObject *parent, PermissionRequest requestPermission)
    : QObject(parent)
    , m_container(container)
    , m_controller(container.read(settingsControllerProvider))
    , m_account(container, this, [this] { emit accountChanged(); })
    , m_logoutButton(new accounts::LogoutButtonModel(container, false, false, this))
    , m_requestPermission(std::move(requestPermission))
{
    // Calling an empty std::function throws, and changeNow() swallows what the request throws, so
    // without this default the permission prompt would be skipped silently.
    if (!m_requestPermission)
        m_requestPermission
            = [] { return core::AppNotifications::instance().requestLocalPermission(); };
    connect(m_controller.get(), &SettingsController::settingsChanged, this,
        &SettingsScreenModel::settingsChanged);
}

SettingsScreenModel::~SettingsScreenModel() = default;

const AppSettings &SettingsScreenModel::current() const
{
    return m_controller->settings();
}

int SettingsScreenModel::textScaleIndex() const
{
    // A stored scale that equals none of the options gives -1, no selection. setTextScaleIndex()
    // ignores -1, so showing such a value does not overwrite it.
    for (std::size_t i = 0; i < textScaleOptions.size(); ++i) {
        if (textScaleOptions[i].value == current().textScale)
            return int(i);
    }
    return -1;
}

QStringList SettingsScreenModel::soundLabels() const
{
    QStringList labels;
    for (const char *label : kSoundLabels)
        labels << QString::fromUtf8(label);
    return labels;
}

QStringList SettingsScreenModel::textScaleLabels() const
{
    QStringList labels;
    for (const auto &option : textScaleOptions)
        labels << QString::fromUtf8(option.label);
    return labels;
}

// Shares its account conditions with showPinRows() and differs only in pinSet, so at most one of
// the two is true. Both are false without an active account or while logoutAccountId is set.
bool SettingsScreenModel::showSetPin() const
{
    const accounts::AccountState *state = m_account.state();
    return state && state->account && state->account->isActive() && !state->logoutAccountId
        && !m_pinRows.pinSet;
}

bool SettingsScreenModel::showPinRows() const
{
    const accounts::AccountState *state = m_account.state();
    return state && state->account && state->account->isActive() && !state->logoutAccountId
        && m_pinRows.pinSet;
}

bool SettingsScreenModel::showPanicPin() const
{
    // This row follows panicAvailable, not pinSet, and does not look at logoutAccountId, so that
    // mark alone hides the other PIN rows but not this one.
    const accounts::AccountState *state = m_account.state();
    return state && state->account && state->account->isActive() && m_pinRows.panicAvailable;
}

void SettingsScreenModel::setPinRows(PinRows rows)
{
    // Equal rows emit nothing, so the application may report the same session repeatedly without
    // making the page re-read its account rows.
    if (rows.pinSet == m_pinRows.pinSet && rows.panicAvailable == m_pinRows.panicAvailable)
        return;
    m_pinRows = rows;
    emit accountChanged();
}

bool SettingsScreenModel::busy() const
{
    const accounts::AccountState *state = m_account.state();
    return state && state->busy;
}

QString SettingsScreenModel::versionText() const
{
    return currentVersionText();
}

QString SettingsScreenModel::currentVersionText()
{
    const core::AppInfo info = core::currentAppInfo();
    // Version "0.1.0" with build "57" gives "0.1.0 (57)"; an empty build number, or one equal to
    // the version, gives "0.1.0" alone.
    if (!info.buildNumber.isEmpty() && info.buildNumber != info.version)
        return info.version + QStringLiteral(" (") + info.buildNumber + u')';
    return info.version;
}

void SettingsScreenModel::setSwitch(const QString &member, bool on)
{
    AppSettings next = current();
    // Set for the three notification kinds only, so that switching on, say, sendTyping cannot lead
    // to a permission prompt.
    bool notification = false;
    if (member == QLatin1String("messageNotifications")) {
        next.messageNotifications = on;
        notification = true;
    } else if (member == QLatin1String("requestNotifications")) {
        next.requestNotifications = on;
        notification = true;
    } else if (member == QLatin1String("emergencyNotifications")) {
        next.emergencyNotifications = on;
        notification = true;
    } else if (member == QLatin1String("sendTyping")) {
        next.sendTyping = on;
    } else if (member == QLatin1String("sendReadReceipts")) {
        next.sendReadReceipts = on;
    } else if (member == QLatin1String("sendLinkPreviews")) {
        next.sendLinkPreviews = on;
    } else if (member == QLatin1String("startWithMacos")) {
        next.startWithMacos = on;
    } else {
        // An unknown name leaves before change(), so the controller is not asked to update
        // anything.
        return;
    }
    change(std::move(next), notification);
}

void SettingsScreenModel::setNotificationSoundIndex(int index)
{
    // The cast below does not check its range, so the index is bounded first. Silent is taken as
    // the highest value: a sound added after it would be refused here.
    if (index < 0 || index > int(NotificationSound::Silent))
        return;
    AppSettings next = current();
    next.notificationSound = NotificationSound(index);
    change(std::move(next));
}

void SettingsScreenModel::setTextScaleIndex(int index)
{
    if (index < 0 || index >= int(textScaleOptions.size()))
        return;
    AppSettings next = current();
    next.textScale = textScaleOptions[std::size_t(index)].value;
    change(std::move(next));
}

void SettingsScreenModel::setTheme(const QString &theme)
{
    AppSettings next = current();
    if (theme == QLatin1String("system"))
        next.theme = ThemePreference::System;
    else if (theme == QLatin1String("light"))
        next.theme = ThemePreference::Light;
    else if (theme == QLatin1String("dark"))
        next.theme = ThemePreference::Dark;
    else
        return;
    change(std::move(next));
}

void SettingsScreenModel::setAutoLockMinutes(int minutes)
{
    // 0 is let through because it means off, although autoLockError() refuses a typed 0.
    if (minutes < 0 || minutes > AppSettings::kMaxAutoLockMinutes)
        return;
    // The record as it is now, not as the page was when the dialog opened.
    AppSettings next = current();
    next.autoLockMinutes = minutes;
    change(std::move(next));
}

void SettingsScreenModel::change(AppSettings settings, bool notificationChange)
{
    // Started without waiting, so the setters return at once; the outcome arrives later through
    // settingsChanged or notice.
    core::detach(changeNow(std::move(settings), notificationChange));
}

QCoro::Task<void> SettingsScreenModel::changeNow(AppSettings settings, bool notificationChange)
{
    // The page may be destroyed during either await. The guard then turns null, while the local
    // shared pointer keeps the controller alive, so an update already begun does not depend on
    // this object.
    QPointer guard(this);
    const auto controller = m_controller;
    // Compares the new record with the one still held. From all off, switching on
    // messageNotifications asks; switching on requestNotifications after that does not, because
    // one kind is already on.
    if (notificationChange && anyNotificationOn(settings)
        && !anyNotificationOn(controller->settings())) {
        // The first kind switched on after all were off: the system may need to ask the user.
        // Whatever it answers, the switch follows the user's choice.
        try {
            co_await m_requestPermission();
        } catch (...) { }
        // If the page went away during the prompt, the change is dropped before it reaches the
        // controller.
        if (!guard)
            co_return;
    }
    const std::optional<std::string> message = co_await controller->update(std::move(settings));
    if (guard && message)
        emit notice(QString::fromStdString(*message));
}

void SettingsScreenModel::openDeleteAccount()
{
    // Stays false both when the opener reports failure and when reading or calling it throws, so
    // one notice covers both cases.
    bool opened = false;
    try {
        opened = (*m_container.read(core::urlOpenerProvider))(
            core::productSitePage(QStringLiteral("/ru/delete-account")));
    } catch (...) { }
    if (!opened)
        emit notice(QStringLiteral("Не удалось открыть страницу удаления аккаунта."));
}

void SettingsScreenModel::openPrivacy()
{
    try {
        (*m_container.read(core::urlOpenerProvider))(
            core::productSitePage(QStringLiteral("/ru/privacy")));
    } catch (...) { }
}

QString SettingsScreenModel::autoLockInitialText(int minutes)
{
    return QString::number(minutes == 0 ? 5 : minutes);
}

QString SettingsScreenModel::autoLockError(const QString &text)
{
    bool ok = false;
    const int minutes = text.toInt(&ok);
    // Digits only: no sign, no spaces, no other numerals.
    const bool digits = !text.isEmpty()
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    // `ok` catches digit strings too long for an int: "99999999999" passes the digit test but
    // fails to convert. "0" converts and is refused by the lower bound, while "007" is accepted as
    // 7.
    if (!digits || !ok || minutes < 1 || minutes > AppSettings::kMaxAutoLockMinutes)
        return QStringLiteral("Введите от 1 до 1440 минут.");
    return {};
}

QString SettingsScreenModel::autoLockSubtitleFor(int minutes)
{
    if (minutes == 0)
        return QStringLiteral("Выключена");
    return QStringLiteral("Через ") + QString::number(minutes)
        + QStringLiteral(" мин. бездействия");
}

} // namespace settings
