/*
 * Runs the alert settings screen as coroutines over one editor gateway. open, confirmSave and
 * reload each hand an operation to run, which admits one at a time, gets the gateway from editor
 * and lets fail turn an exception into the error text. A successful operation passes its view and
 * contacts to apply, which replaces the selection and texts and refills both list models. Contact
 * refreshes go beside run and leave selection and texts alone. The object can be closed or
 * destroyed during an await, so code that writes state afterwards has to check for both.
 */
#include "emergency_settings_screen_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/session/pin_protocol_failure.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_settings_failure.h"

#include <QPointer>
#include <QTimer>
#include <qcoro/qcorosignal.h>

namespace emergency {
namespace {

QString textOf(const std::string &message)
{
    return QString::fromStdString(message);
}

} // namespace

EmergencySettingsScreenModel::EmergencySettingsScreenModel(
    EditorFactory makeEditor, Current current, bool pinRequired, QObject *parent)
    : QObject(parent)
    , m_makeEditor(std::move(makeEditor))
    , m_current(std::move(current))
    , m_pinRequired(pinRequired)
{ }

EmergencySettingsScreenModel::~EmergencySettingsScreenModel()
{
    if (m_editor)
        m_editor->close();
}

bool EmergencySettingsScreenModel::current() const
{
    return !m_closed && (!m_current || m_current());
}

QCoro::Task<std::shared_ptr<EmergencySettingsEditorGateway>> EmergencySettingsScreenModel::editor()
{
    if (!m_editor) {
        if (!current())
            throw EmergencySettingsFailure("Повторите вход на этом устройстве.");
        auto step = m_makeEditor();
        auto made = co_await std::move(step);
        // The session may have ended while the factory ran. close() reaches only m_editor, so a
        // gateway not yet stored there is closed here.
        if (!current()) {
            if (made)
                made->close();
            throw EmergencySettingsFailure("Настройка отменена.");
        }
        m_editor = made;
    }
    auto editor = m_editor;
    co_return editor;
}

// Rethrows the captured exception to choose the text by its type; the last handler gives unknown
// exceptions a general text too.
void EmergencySettingsScreenModel::fail(std::exception_ptr failure)
{
    using core::session::PinProtocolFailure;
    try {
        std::rethrow_exception(failure);
    } catch (const PinProtocolFailure &e) {
        m_error = textOf(e.message());
    } catch (const EmergencySettingsFailure &e) {
        m_error = textOf(e.message());
        // Stays set until apply installs a newly read view, because a new save would send the same
        // m_view.revision again.
        if (e.revisionConflict())
            m_stale = true;
    } catch (const EmergencyKeysFailure &e) {
        m_error = textOf(e.message());
    } catch (const EmergencyAccountStoreFailure &e) {
        m_error = textOf(e.message());
    } catch (const EmergencyBootstrapFailure &e) {
        if (e.linkRequired()) {
            m_error = QStringLiteral("Настройка начата на другом устройстве. Продолжите её с этого "
                                     "устройства.");
            m_continueOffered = true;
        } else {
            m_error
                = QStringLiteral("Не удалось подготовить настройки тревоги. Повторите попытку.");
        }
    } catch (const EmergencyOwnSetupFailure &) {
        m_error = QStringLiteral("Не удалось подготовить настройки тревоги. Повторите попытку.");
    } catch (const EmergencyAccountRestoreFailure &) {
        m_error = QStringLiteral("Настройки тревоги недоступны на этом устройстве. Подключите его "
                                 "заново с устройства, где они доступны.");
    } catch (...) {
        m_error = QStringLiteral("Не удалось подтвердить настройки. Повторите попытку.");
    }
}

// An operation that arrives while another is busy is dropped, not queued. Texts changed on the way
// are published together by the closing stateChanged.
QCoro::Task<void> EmergencySettingsScreenModel::run(Operation operation)
{
    QPointer guard(this);
    // A refresh writes m_contacts too, so the operation waits for it to end. Several operations
    // can wait here, which is why busy and closed are tested after the wait.
    if (m_refreshing) {
        co_await qCoro(this, &EmergencySettingsScreenModel::refreshDone);
        if (!guard)
            co_return;
    }
    if (m_closed || m_busy)
        co_return;
    m_busy = true;
    m_notice.clear();
    m_error.clear();
    emit stateChanged();
    std::exception_ptr failure;
    try {
        auto step1 = editor();
        auto gateway = co_await std::move(step1);
        if (!guard)
            co_return;
        auto step2 = operation(gateway);
        co_await std::move(step2);
        // Covers a session that ended without close(): apply has then changed nothing, and the
        // user would otherwise get no explanation.
        if (guard && !current())
            throw EmergencySettingsFailure("Настройка отменена.");
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard || m_closed)
        co_return;
    if (failure)
        fail(failure);
    m_busy = false;
    ++m_pinResets;
    emit stateChanged();
}

// Replaces all edits with the view's content, including texts kept for removed contacts; the
// selection takes the order of view.instructions. It does nothing once the session is no longer
// current, so a late answer can't refill a closed screen.
void EmergencySettingsScreenModel::apply(
    const EmergencySettingsView &view, std::vector<EmergencyEditorContact> contacts)
{
    if (!current())
        return;
    for (auto &[id, text] : m_instructions)
        text.fill(QChar(u'\0'));
    m_instructions.clear();
    m_selection.clear();
    for (const auto &instruction : view.instructions) {
        const auto id = QString::fromStdString(instruction.target().recipientId());
        m_selection.push_back(id);
        m_instructions[id] = QString::fromStdString(instruction.text());
    }
    m_view = view;
    m_contacts = std::move(contacts);
    m_stale = false;
    showRecipients();
}

void EmergencySettingsScreenModel::showRecipients()
{
    m_recipients.reset(m_selection, m_contacts, m_instructions);
    m_picker.setSource(m_contacts, m_selection);
}

// Follows the selection, so texts kept for removed contacts aren't sent. The first recipient
// without a target, or with too long a text, throws and stops the whole save instead of being
// skipped.
std::vector<EmergencyInstruction> EmergencySettingsScreenModel::instructions() const
{
    std::vector<EmergencyInstruction> list;
    for (const auto &id : m_selection) {
        const auto it = std::find_if(
            m_contacts.begin(), m_contacts.end(), [&](const auto &c) { return c.id == id; });
        if (it == m_contacts.end() || !it->target)
            throw EmergencySettingsFailure("У выбранного получателя не подтверждены ключи. "
                                           "Обновите список или исключите его.");
        const auto field = m_instructions.find(id);
        const auto text = field == m_instructions.end() ? QString() : field->second;
        if (text.size() > qsizetype(kMaxInstructionUnits))
            throw EmergencySettingsFailure("Инструкция должна содержать не более 8000 символов "
                                           "UTF-16. Текст не обрезан.");
        list.emplace_back(*it->target, text.toStdString());
    }
    return list;
}

void EmergencySettingsScreenModel::open(const QString &pin, bool continueSetup)
{
    const Operation operation
        = [this, pin, continueSetup](
              std::shared_ptr<EmergencySettingsEditorGateway> editor) -> QCoro::Task<void> {
        // This coroutine takes its data as parameters, which are copied into its frame. Captures
        // would stay in the lambda object, which is gone when the coroutine resumes. confirmSave
        // and reload use the same form.
        return [](EmergencySettingsScreenModel *self,
                   std::shared_ptr<EmergencySettingsEditorGateway> e, QString p,
                   bool resolve) -> QCoro::Task<void> {
            QPointer guard(self);
            auto confirm = e->confirmNormal(p);
            co_await std::move(confirm);
            auto prepared = e->prepare(resolve);
            const auto view = co_await std::move(prepared);
            auto listed = e->contacts();
            auto contacts = co_await std::move(listed);
            if (!guard)
                co_return;
            self->apply(view, std::move(contacts));
            self->m_opened = true;
        }(this, editor, pin, continueSetup);
    };
    core::detach(run(operation));
}

// When the editor requires confirmation, only m_confirming is set and saving waits for
// confirmSave. Otherwise the empty PIN passed on makes confirmSave skip confirmNormal.
void EmergencySettingsScreenModel::save()
{
    if (m_busy || m_closed || !m_opened)
        return;
    if (m_editor && m_editor->confirmationRequired()) {
        m_confirming = true;
        emit stateChanged();
        return;
    }
    confirmSave({});
}

void EmergencySettingsScreenModel::cancelSave()
{
    if (!m_confirming)
        return;
    m_confirming = false;
    emit stateChanged();
}

void EmergencySettingsScreenModel::confirmSave(const QString &pin)
{
    m_confirming = false;
    const Operation operation
        = [this, pin](std::shared_ptr<EmergencySettingsEditorGateway> editor) -> QCoro::Task<void> {
        return
            [](EmergencySettingsScreenModel *self,
                std::shared_ptr<EmergencySettingsEditorGateway> e, QString p) -> QCoro::Task<void> {
                QPointer guard(self);
                if (!p.isEmpty()) {
                    auto confirm = e->confirmNormal(p);
                    co_await std::move(confirm);
                }
                std::optional<EmergencySettingsView> view;
                // With an earlier save pending, the screen's selection and texts aren't read, and
                // apply then overwrites them with the retry's result. That is why remove and
                // setInstruction refuse changes while pending() holds.
                if (e->pending()) {
                    auto retry = e->retryPending();
                    view = co_await std::move(retry);
                } else {
                    auto list = self->instructions();
                    auto saved = e->save(self->m_view.revision, std::move(list));
                    view = co_await std::move(saved);
                }
                auto listed = e->contacts();
                auto contacts = co_await std::move(listed);
                if (!guard || !self->current())
                    co_return;
                self->apply(*view, std::move(contacts));
                self->m_notice = QStringLiteral("Настройки сохранены.");
            }(this, editor, pin);
    };
    core::detach(run(operation));
}

// Discards unsaved edits, since apply replaces them with the loaded view. While a save is pending
// it only produces an error text.
void EmergencySettingsScreenModel::reload()
{
    const Operation operation
        = [this](std::shared_ptr<EmergencySettingsEditorGateway> editor) -> QCoro::Task<void> {
        return [](EmergencySettingsScreenModel *self,
                   std::shared_ptr<EmergencySettingsEditorGateway> e) -> QCoro::Task<void> {
            QPointer guard(self);
            if (e->pending())
                throw EmergencySettingsFailure("Сначала подтвердите предыдущее сохранение.");
            auto loaded = e->load();
            const auto view = co_await std::move(loaded);
            auto listed = e->contacts();
            auto contacts = co_await std::move(listed);
            if (!guard)
                co_return;
            self->apply(view, std::move(contacts));
        }(this, editor);
    };
    core::detach(run(operation));
}

QCoro::Task<void> EmergencySettingsScreenModel::refreshNow()
{
    QPointer guard(this);
    m_refreshing = true;
    std::optional<std::vector<EmergencyEditorContact>> contacts;
    try {
        // The local copy keeps the gateway alive during the await even if close() empties
        // m_editor. Callers have already checked that it is set.
        const auto editor = m_editor;
        auto step = editor->contacts();
        contacts = co_await std::move(step);
    } catch (...) {
        // A failed refresh keeps the list as it was.
    }
    if (!guard)
        co_return;
    m_refreshing = false;
    if (contacts && current() && !m_busy) {
        m_contacts = std::move(*contacts);
        showRecipients();
    }
    // Emitted after a failed refresh too, because run may be suspended on this signal.
    // m_refreshing is cleared before it, so a resumed operation finds the refresh over.
    emit refreshDone();
}

// A change reported while busy or refreshing is dropped; open, confirmSave and reload read the
// contacts at their end anyway.
void EmergencySettingsScreenModel::readinessChanged()
{
    if (current() && m_opened && m_editor && !m_busy && !m_refreshing && !pending())
        core::detach(refreshNow());
}

void EmergencySettingsScreenModel::openPicker()
{
    if (m_pickerOpen || m_busy || pending() || !current() || !m_opened)
        return;
    m_pickerOpen = true;
    // setSearch does nothing when the search is already empty, so setSource is what surely
    // rebuilds the rows. They show at once, before the refresh answers.
    m_picker.setSearch({});
    m_picker.setSource(m_contacts, m_selection);
    emit stateChanged();
    if (m_editor && !m_refreshing)
        core::detach(refreshNow());
}

void EmergencySettingsScreenModel::closePicker()
{
    if (!m_pickerOpen)
        return;
    m_pickerOpen = false;
    emit stateChanged();
}

// Closes the picker whether or not the contact is accepted, so a second tap adds nothing. The
// contact is looked up again because a refresh may have changed it.
void EmergencySettingsScreenModel::pick(const QString &id)
{
    const bool wasOpen = m_pickerOpen;
    m_pickerOpen = false;
    const auto it = std::find_if(
        m_contacts.begin(), m_contacts.end(), [&](const auto &c) { return c.id == id; });
    if (wasOpen && current() && it != m_contacts.end() && it->target && it->canMessage
        && std::find(m_selection.begin(), m_selection.end(), id) == m_selection.end()) {
        m_selection.push_back(id);
        m_notice.clear();
        m_error.clear();
        showRecipients();
    }
    emit stateChanged();
}

void EmergencySettingsScreenModel::remove(const QString &id)
{
    const auto it = std::find(m_selection.begin(), m_selection.end(), id);
    if (it == m_selection.end() || m_busy || pending())
        return;
    m_selection.erase(it);
    m_notice.clear();
    showRecipients();
    emit stateChanged();
}

// Emits nothing and leaves the rows alone, so typing doesn't reset the list; the models get the
// text at the next showRecipients.
void EmergencySettingsScreenModel::setInstruction(const QString &id, const QString &text)
{
    if (m_busy || pending() || m_closed)
        return;
    m_instructions[id] = text;
}

void EmergencySettingsScreenModel::close()
{
    if (m_closed)
        return;
    m_closed = true;
    // Emptying m_editor before closing the gateway makes pending() false at once and keeps the
    // destructor from closing it a second time.
    if (const auto editor = std::exchange(m_editor, nullptr))
        editor->close();
    for (auto &[id, text] : m_instructions)
        text.fill(QChar(u'\0'));
    m_instructions.clear();
    m_selection.clear();
    m_confirming = false;
    m_pickerOpen = false;
    // run returns early once m_closed is set, so the PIN of an interrupted operation is cleared
    // from here.
    ++m_pinResets;
    showRecipients();
    emit stateChanged();
    emit leaveRequested();
}

} // namespace emergency
