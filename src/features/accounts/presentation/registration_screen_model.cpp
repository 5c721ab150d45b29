/*
 * Feeds the registration form from the account state and the user's own input. State changes
 * arrive through the watch, refill the fields when the stored attempt changes, and are passed on
 * to the view. Submitting hands the fields to the controller, whose result comes back as another
 * state change. Whether submitting is possible depends on both the state and the consent tick, so
 * both paths compare it with the last announced value. The site pages are opened separately and
 * leave the account state alone.
 */
#include "features/accounts/presentation/registration_screen_model.h"

#include "core/config/product_site.h"
#include "core/diagnostics/global_diagnostics.h"

namespace accounts {

RegistrationScreenModel::RegistrationScreenModel(core::state::Container &container, QObject *parent)
    : QObject(parent)
    , m_container(container)
    , m_watch(container, this, [this] { onStateChanged(); })
{
    // The watch does not report the state it starts with, so the fields are filled from it here.
    onStateChanged();
}

bool RegistrationScreenModel::pendingMode() const
{
    const AccountState *state = m_watch.state();
    // Tests only that an account is stored, not its phase.
    return state && state->account;
}

bool RegistrationScreenModel::busy() const
{
    const AccountState *state = m_watch.state();
    // While nothing is loaded the form is treated as busy, so it can be neither edited nor
    // submitted.
    return !state || state->busy;
}

QString RegistrationScreenModel::title() const
{
    return pendingMode() ? QStringLiteral("Завершение регистрации")
                         : QStringLiteral("Создание аккаунта");
}

QString RegistrationScreenModel::subtitle() const
{
    return pendingMode() ? QStringLiteral("На устройстве сохранена незавершённая попытка. "
                                          "Продолжите её, чтобы получить доступ к аккаунту.")
                         : QStringLiteral("Выберите ник, по которому вас смогут найти.");
}

QString RegistrationScreenModel::submitLabel() const
{
    return pendingMode() ? QStringLiteral("Продолжить регистрацию")
                         : QStringLiteral("Зарегистрироваться");
}

QString RegistrationScreenModel::errorText() const
{
    const AccountState *state = m_watch.state();
    return state && state->error ? QString::fromStdString(*state->error) : QString();
}

QString RegistrationScreenModel::fieldError(const char *field) const
{
    const AccountState *state = m_watch.state();
    if (!state)
        return {};
    const auto found = state->fieldErrors.find(field);
    return found == state->fieldErrors.end() ? QString() : QString::fromStdString(found->second);
}

void RegistrationScreenModel::setNickname(const QString &nickname)
{
    // Equal text is dropped, so a two-way binding in the view cannot keep triggering itself.
    if (nickname == m_nickname)
        return;
    m_nickname = nickname;
    emit nicknameChanged();
}

void RegistrationScreenModel::setDisplayName(const QString &displayName)
{
    if (displayName == m_displayName)
        return;
    m_displayName = displayName;
    emit displayNameChanged();
}

void RegistrationScreenModel::setConsent(bool consent)
{
    if (consent == m_consent)
        return;
    m_consent = consent;
    emit consentChanged();
    // Ticking consent while busy leaves canSubmit() false and sends nothing; the signal follows
    // from onStateChanged() once the operation ends.
    if (canSubmit() != m_lastCanSubmit) {
        // Stored before the signal, so a handler that changes consent again compares against the
        // current value.
        m_lastCanSubmit = canSubmit();
        emit canSubmitChanged();
    }
}

void RegistrationScreenModel::onStateChanged()
{
    // The fields follow the stored attempt whenever its identity changes (also to none and
    // back); without an attempt they keep what the user typed, so a refused nickname can be
    // corrected in place.
    const AccountState *state = m_watch.state();
    // While the controller is loading or failed there is no state, and both the texts and the
    // remembered identifier stay as they are.
    if (state) {
        const std::optional<std::string> id
            = state->account ? std::optional(state->account->id) : std::nullopt;
        // A busy or error change with the same identifier does not touch the fields. When attempt
        // A is dropped, the remembered identifier becomes none and A's texts stay; a later attempt
        // B differs from none and fills them again.
        if (!m_seenState || m_filledFrom != id) {
            m_seenState = true;
            m_filledFrom = id;
            if (state->account) {
                setNickname(QString::fromStdString(state->account->nickname));
                // An attempt without a display name clears the field, so no text from earlier
                // typing is shown as part of it.
                setDisplayName(
                    QString::fromStdString(state->account->displayName.value_or(std::string())));
            }
        }
    }
    emit stateChanged();
    if (canSubmit() != m_lastCanSubmit) {
        m_lastCanSubmit = canSubmit();
        emit canSubmitChanged();
    }
}

void RegistrationScreenModel::submit()
{
    // The done key can get here without the button, so consent is tested again. Busy is not tested
    // here.
    if (!m_consent || !m_watch.controller())
        return;
    // The controller validates, stores and calls the server; this screen only follows its state.
    core::detach(m_watch.controller()->registerAccount(m_displayName, m_nickname));
}

void RegistrationScreenModel::openTerms()
{
    open(QStringLiteral("/ru/terms"));
}

void RegistrationScreenModel::openPrivacy()
{
    open(QStringLiteral("/ru/privacy"));
}

void RegistrationScreenModel::open(const QString &path)
{
    const QUrl page = core::productSitePage(path);
    bool opened = false;
    try {
        opened = (*m_container.read(core::urlOpenerProvider))(page);
    } catch (...) {
        // No browser to hand the page to: the address is shown instead.
    }
    // A failed page leaves its address on show, and the next page that opens clears it, even if it
    // is the other one.
    const QString unopened = opened ? QString() : page.toString();
    if (unopened == m_unopenedLink)
        return;
    m_unopenedLink = unopened;
    emit unopenedLinkChanged();
}

} // namespace accounts
