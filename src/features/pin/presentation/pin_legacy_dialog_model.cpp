/*
 * Checks the typed codes, runs the chosen set-up, change or removal through the backend, and turns
 * a failure into one message. The work runs in coroutines that can outlast the dialog, so they
 * hold their own references to the backend and to a shared flag, and test that flag after awaiting
 * before they touch the model again. The busy flag blocks a second save while a status load or a
 * save runs.
 */
#include "features/pin/presentation/pin_legacy_dialog_model.h"

#include "features/history/domain/history_failure.h"
#include "features/pin/domain/pin_failure.h"
#include "features/pin/legacy/legacy_pin_crypto.h"

namespace pin {

namespace {

std::string textOf(const QString &text)
{
    return text.toStdString();
}

// An absent proof stays absent; a present one is duplicated, so the session's bytes outlive the
// disposal of the result they came from.
std::optional<core::SecretBytes> copyOf(const std::optional<core::SecretBytes> &bytes)
{
    if (!bytes)
        return std::nullopt;
    return bytes->copy();
}

} // namespace

PinLegacyDialogModel::PinLegacyDialogModel(
    Action action, std::shared_ptr<PinLegacyDialogBackend> backend, QObject *parent)
    : QObject(parent)
    , m_action(action)
    , m_backend(std::move(backend))
{
    // Nobody awaits this task: it starts at once and finishes by itself, so it has to catch its
    // own failures and watch m_shown.
    if (m_action != Action::Setup)
        loadStatus();
}

PinLegacyDialogModel::~PinLegacyDialogModel()
{
    *m_shown = false;
}

QString PinLegacyDialogModel::title() const
{
    switch (m_action) {
    case Action::Setup:
        return QStringLiteral("Основной PIN");
    case Action::Change:
        return QStringLiteral("Изменить PIN");
    case Action::Remove:
        break;
    }
    return QStringLiteral("Убрать PIN");
}

QString PinLegacyDialogModel::explanation() const
{
    switch (m_action) {
    case Action::Setup:
        return QStringLiteral("Четырёхзначный код шифрует ключи на этом устройстве. Без него "
                              "переписку нельзя будет восстановить.");
    case Action::Change:
        return QStringLiteral("Новый PIN защитит это устройство и доступ к серверу. На других "
                              "устройствах сохранится прежний локальный PIN.");
    case Action::Remove:
        break;
    }
    return QStringLiteral("Локальная защита будет снята на этом устройстве. На других "
                          "устройствах PIN останется. Серверная проверка PIN аккаунта также будет "
                          "отключена.");
}

QString PinLegacyDialogModel::mainLabel() const
{
    return m_action == Action::Remove ? QStringLiteral("Убрать") : QStringLiteral("Сохранить");
}

void PinLegacyDialogModel::close()
{
    *m_shown = false;
}

QCoro::Task<void> PinLegacyDialogModel::loadStatus()
{
    // Copied into the coroutine's frame before the first await, since the model may be gone when
    // it resumes.
    const auto shown = m_shown;
    m_busy = true;
    emit changed();
    const auto backend = m_backend;
    bool loaded = false;
    bool accountPinChanged = false;
    try {
        co_await backend->requireLegacy();
        const auto status = co_await backend->status();
        accountPinChanged = status.accountPinChanged;
        loaded = true;
    } catch (...) {
        // Not shown: the save that follows reports what is wrong.
    }
    if (!*shown)
        co_return;
    if (loaded)
        m_accountPinNeeded = accountPinChanged;
    m_busy = false;
    emit changed();
}

void PinLegacyDialogModel::save(const QString &currentPin, const QString &newPin,
    const QString &repeatPin, const QString &accountPin)
{
    if (m_busy)
        return;
    // The first broken rule decides the message. Rules for fields the action does not show are
    // skipped: a removal passes with an empty newPin and repeatPin, a set-up with an empty
    // currentPin.
    QString message;
    if (m_action != Action::Setup && !PinCrypto::valid(textOf(currentPin)))
        message = QStringLiteral("Введите текущий PIN: четыре цифры.");
    else if (m_action != Action::Remove && !PinCrypto::valid(textOf(newPin)))
        message = QStringLiteral("Новый PIN — ровно четыре цифры.");
    else if (m_action != Action::Remove && newPin != repeatPin)
        message = QStringLiteral("Коды не совпадают.");
    else if (m_accountPinNeeded && !PinCrypto::valid(textOf(accountPin)))
        message = QStringLiteral("Введите текущий PIN аккаунта: четыре цифры.");
    if (!message.isEmpty()) {
        m_errorText = message;
        emit changed();
        return;
    }
    m_busy = true;
    m_errorText.clear();
    emit changed();
    std::optional<std::string> account;
    if (m_accountPinNeeded)
        account = textOf(accountPin);
    saveNow(textOf(currentPin), textOf(newPin), std::move(account), m_shown);
}

QCoro::Task<void> PinLegacyDialogModel::saveNow(std::string currentPin, std::string newPin,
    std::optional<std::string> accountPin, std::shared_ptr<bool> shown)
{
    // The backend calls below are given copies, so these guards concern the strings in this frame,
    // on each way out of it.
    const TextWipe wipeCurrent(currentPin);
    const TextWipe wipeNew(newPin);
    std::string noAccountPin;
    // Both branches name existing strings, so the guard is given the account PIN itself and not a
    // temporary copy.
    const TextWipe wipeAccount(accountPin ? *accountPin : noAccountPin);
    const auto backend = m_backend;
    const auto action = m_action;
    std::exception_ptr failure;
    try {
        co_await backend->requireLegacy();
        if (action == Action::Remove) {
            co_await backend->remove(currentPin, accountPin);
            backend->openSession(std::nullopt, std::nullopt);
            // The PIN is already removed and the session replaced here, so a lost marker must not
            // be reported as a failed removal.
            try {
                co_await backend->setOfferDismissed(true);
            } catch (...) {
                // Only a hint for the gate's next start.
            }
        } else {
            PinUnlockResult result;
            if (action == Action::Setup) {
                auto made = co_await backend->configure(newPin);
                result = std::move(made);
            } else {
                auto changed = co_await backend->change(currentPin, newPin, accountPin);
                result = std::move(changed);
            }
            struct Dispose
            {
                PinUnlockResult &result;
                // Runs when the block ends, also if openSession throws; the session was handed
                // copies.
                ~Dispose() { result.dispose(); }
            } disposing {result};
            backend->openSession(copyOf(result.proof), result.localKey.copy());
            try {
                co_await backend->setOfferDismissed(false);
            } catch (...) {
                // As above.
            }
        }
    } catch (...) {
        // C++ allows no co_await inside a handler, so the exception is kept and sorted out after
        // the reload below.
        failure = std::current_exception();
    }
    // Closing the dialog does not stop the backend call; it drops the report of its outcome.
    if (!*shown)
        co_return;
    if (!failure) {
        m_busy = false;
        emit changed();
        emit finished(true);
        co_return;
    }
    // May turn on the account PIN field, for example when that PIN was changed on another device
    // meanwhile; the next save then requires it.
    co_await loadStatus();
    if (!*shown)
        co_return;
    QString message = QStringLiteral("Не удалось сохранить PIN. Повторите попытку.");
    try {
        std::rethrow_exception(failure);
    } catch (const PinFailure &known) {
        // The legacy path's and the history's failures carry their own ready text.
        message = QString::fromStdString(known.message());
    } catch (const history::HistoryFailure &known) {
        message = QString::fromStdString(known.message());
    } catch (...) { }
    m_errorText = message;
    m_busy = false;
    emit changed();
}

} // namespace pin
