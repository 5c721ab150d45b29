/*
 * Drives a chat's input field: its text, the reply or edit under way, the stored draft, the typing
 * signal and the link preview. A new text passes through setText and then changed, which starts
 * the draft, typing and preview steps; setInput is the way in for text set by code. send either
 * queues a new message or completes an edit through the controller, whose stateChanged signal
 * leads back to onState. The asynchronous steps run detached, so they copy what they need, and
 * those that touch the model after a wait test the shared alive flag first.
 */
#include "features/chats/presentation/chat_composer_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/session/completion.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/application/link_previews.h"
#include "features/chats/domain/message_rules.h"
#include "features/chats/presentation/emoji_table.h"

#include <QDateTime>
#include <QUrl>

namespace chats {

namespace {

QCoro::Task<void> quietly(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) { }
}

// A draft save that outlives the screen: it holds only copies.
QCoro::Task<void> storeDraft(std::function<QCoro::Task<std::shared_ptr<ChatService>>()> service,
    std::function<void()> invalidatePreviews, std::string peer, std::string text)
{
    try {
        const auto chats = co_await service();
        co_await chats->saveDraft(std::move(peer), std::move(text));
        // Comes after the save, so the chat lines read the new draft; a failed save skips it.
        if (invalidatePreviews)
            invalidatePreviews();
    } catch (...) { }
}

// For a photo message the editable text is the caption alone; the same value fills the field in
// startEditing and is compared in doSend.
QString textOf(const LocalMessage &message)
{
    return QString::fromStdString(message.photoId() ? message.photoCaption() : message.text());
}

bool blank(const QString &text)
{
    return isBlank(text.toStdString());
}

} // namespace

ChatComposerModel::ChatComposerModel(std::shared_ptr<ChatController> controller, std::string peerId,
    QString peerName, ChatComposerHost host, QObject *parent)
    : QObject(parent)
    , m_controller(std::move(controller))
    , m_peerId(std::move(peerId))
    , m_peerName(std::move(peerName))
    , m_host(std::move(host))
{
    // Single-shot timers that are restarted on a change wait for a pause: the save runs once
    // kDraftDelayMs has passed without another change.
    m_draftTimer.setSingleShot(true);
    m_draftTimer.setInterval(kDraftDelayMs);
    connect(&m_draftTimer, &QTimer::timeout, this, &ChatComposerModel::saveDraft);
    m_previewTimer.setSingleShot(true);
    m_previewTimer.setInterval(kPreviewDelayMs);
    connect(&m_previewTimer, &QTimer::timeout, this,
        [this] { core::detach(loadPreview(m_previewDue, false)); });
    connect(m_controller.get(), &ChatController::stateChanged, this, &ChatComposerModel::onState);
    // Started last because a QCoro task runs at once up to its first suspension and needs the
    // members set above.
    core::detach(loadDraft());
}

ChatComposerModel::~ChatComposerModel()
{
    // A running timer means a change not yet saved. storeDraft holds copies, so the save can
    // finish after the model is gone.
    if (m_draftTimer.isActive()) {
        m_draftTimer.stop();
        saveDraft();
    }
    *m_alive = false;
    // Flows waiting for the user wake up, see that the screen went and let go.
    if (m_filesAnswered)
        m_filesAnswered->fire();
    // The alive flag is already false here, so a flow that resumes from fire finds the screen
    // gone.
    if (m_composeClosed)
        m_composeClosed->fire();
}

std::pair<QString, QString> ChatComposerModel::quote(
    const LocalMessage *message, const std::string &peerId, const QString &peerName)
{
    if (!message)
        return {QString(), QStringLiteral("Сообщение недоступно")};
    // Whoever is not the peer is shown as the user, also when a message has no sender value.
    const QString author = message->sender() == peerId ? peerName : QStringLiteral("Вы");
    if (message->hidden() || message->kind())
        return {author, QStringLiteral("Сообщение недоступно")};
    if (message->deleted())
        return {author, QStringLiteral("Сообщение удалено")};
    return {author, QString::fromStdString(message->text())};
}

const ChatScreenState &ChatComposerModel::state() const
{
    return m_controller->state();
}

// Returns a copy, so the result stays usable after the controller's state changes.
std::optional<LocalMessage> ChatComposerModel::visibleMessage(const std::string &id) const
{
    for (const auto &m : state().view.messages) {
        if (m.visible() && m.id() == id)
            return m;
    }
    return std::nullopt;
}

bool ChatComposerModel::editingPhoto() const
{
    return m_editing && m_editing->photoId().has_value();
}

std::optional<LocalMessage> ChatComposerModel::lastEditable() const
{
    const auto &view = state().view;
    if (!view.canSend || view.hasPaused())
        return std::nullopt;
    for (auto m = view.messages.rbegin(); m != view.messages.rend(); ++m) {
        if (m->visible() && m->sender() != m_peerId)
            return *m;
    }
    return std::nullopt;
}

QString ChatComposerModel::bannerAuthor() const
{
    if (m_editing)
        return QStringLiteral("Изменение");
    return m_replyTo ? quote(&*m_replyTo, m_peerId, m_peerName).first : QString();
}

QString ChatComposerModel::bannerText() const
{
    if (m_editing)
        return QString::fromStdString(m_editing->text());
    return m_replyTo ? quote(&*m_replyTo, m_peerId, m_peerName).second : QString();
}

int ChatComposerModel::textLimit() const
{
    // Both limits are in UTF-16 units, the same unit QString::size counts, so setText can compare
    // them directly.
    return editingPhoto() ? int(MessageRules::maxPhotoCaptionLength)
                          : int(MessageRules::kMaxTextUnits);
}

bool ChatComposerModel::sendEnabled() const
{
    // A photo's caption may be emptied by an edit, so blank text is enough there.
    return !blank(m_text) || editingPhoto();
}

QString ChatComposerModel::previewHost() const
{
    if (!m_preview)
        return QString();
    const QString url = QString::fromStdString(m_preview->url);
    const QString host = QUrl(url).host();
    return host.isEmpty() ? url : host;
}

QString ChatComposerModel::previewTitle() const
{
    return m_preview ? QString::fromStdString(m_preview->title) : QString();
}

bool ChatComposerModel::photoEnabled() const
{
    return !m_choosingPhotos && !m_editing && state().view.canSend && !state().view.hasPaused();
}

bool ChatComposerModel::hasPaused() const
{
    return state().view.hasPaused();
}

bool ChatComposerModel::resumeEnabled() const
{
    return !state().showProgress && state().view.canSend;
}

QVariantList ChatComposerModel::emojiCategories() const
{
    QVariantList out;
    for (const auto &category : chats::emojiCategories())
        out.push_back(QVariantMap {{"name", category.name}, {"emoji", category.emoji}});
    return out;
}

std::int64_t ChatComposerModel::nowMicros() const
{
    return m_host.nowMicros ? m_host.nowMicros() : QDateTime::currentMSecsSinceEpoch() * 1000;
}

void ChatComposerModel::setText(const QString &text)
{
    // The field holds at most the limit; a cut never splits a surrogate pair.
    QString next = text;
    if (next.size() > textLimit()) {
        next.truncate(textLimit());
        // With a limit of 8000 and an emoji across units 8000 and 8001, truncating leaves half the
        // pair, so one more unit goes and 7999 remain.
        if (!next.isEmpty() && next.back().isHighSurrogate())
            next.chop(1);
    }
    if (next == m_text) {
        if (next != text)
            emit textChanged(); // the field shows the cut text again
        return;
    }
    m_text = next;
    emit textChanged();
    changed();
}

void ChatComposerModel::setInput(const QString &text)
{
    // Recorded first, so that text set by code never sends a typing signal.
    m_lastText = text;
    setText(text);
}

void ChatComposerModel::changed()
{
    scheduleDraft();
    notifyTyping();
    schedulePreview();
    if (sendEnabled() != m_lastSendEnabled) {
        m_lastSendEnabled = sendEnabled();
        emit sendEnabledChanged();
    }
}

void ChatComposerModel::setEditing(std::optional<LocalMessage> message)
{
    const bool wasPhoto = editingPhoto();
    m_editing = std::move(message);
    emit modeChanged();
    emit chatChanged();
    // Entering or leaving a photo edit can flip this without any change of text, which changed
    // would not see.
    if (wasPhoto != editingPhoto() && sendEnabled() != m_lastSendEnabled) {
        m_lastSendEnabled = sendEnabled();
        emit sendEnabledChanged();
    }
}

void ChatComposerModel::onState()
{
    emit chatChanged();
    // Until the state is loaded, a message missing from the list says nothing about whether it
    // still exists.
    if (!state().loaded)
        return;
    if (m_replyTo && !visibleMessage(m_replyTo->id())) {
        m_replyTo.reset();
        emit modeChanged();
    }
    if (m_editing && !visibleMessage(m_editing->id())) {
        // The user's own text comes back: it was never sent and is still their draft.
        finishEditing();
        m_textBeforeEdit.clear();
    }
}

void ChatComposerModel::send()
{
    core::detach(doSend());
}

QCoro::Task<void> ChatComposerModel::doSend()
{
    const QString text = m_text;
    if (blank(text) && !editingPhoto())
        co_return;
    if (m_editing) {
        const QString stored = textOf(*m_editing);
        if (text == stored) {
            finishEditing();
            co_return;
        }
        // doEdit takes the message by value, since m_editing may be reset or replaced while it
        // waits.
        co_await doEdit(*m_editing, text);
        co_return;
    }

    // Copied before the field is cleared, because setInput runs schedulePreview, which drops
    // m_preview when the link is gone.
    auto preview = m_preview;
    const auto reply = m_replyTo;
    setInput(QString());
    m_replyTo.reset();
    m_preview.reset();
    m_previewDismissed.reset();
    m_previewOffer.reset();
    emit modeChanged();
    emit previewChanged();
    // validExtras refuses a preview whose link is not in the text, so such a preview is left out.
    if (preview && !text.contains(QString::fromStdString(preview->url)))
        preview.reset();

    // Local copies: after the wait the model may be destroyed, and the controller must live until
    // enqueue returns.
    const auto alive = m_alive;
    const auto controller = m_controller;
    std::optional<std::string> replyId;
    if (reply)
        replyId = reply->id();
    const bool ok = co_await controller->enqueue(text.toStdString(), preview, replyId);
    if (!*alive)
        co_return;
    if (ok) {
        emit sent();
        co_return;
    }
    // Nothing typed is lost: the refused text comes back ahead of anything typed meanwhile.
    const QString current = m_text;
    // A refused "a" with "b" typed meanwhile gives "a", a newline, then "b"; the reply is not
    // restored in this case.
    if (!current.isEmpty()) {
        setInput(text + QLatin1Char('\n') + current);
        co_return;
    }
    setInput(text);
    if (reply && visibleMessage(reply->id())) {
        m_replyTo = reply;
        emit modeChanged();
    }
}

QCoro::Task<void> ChatComposerModel::doEdit(LocalMessage message, QString text)
{
    const auto alive = m_alive;
    const auto controller = m_controller;
    const std::string peer = m_peerId;
    const std::string id = message.id();
    const std::string changedText = text.toStdString();
    // Captures copies, so the action does not depend on the model when the controller runs it.
    ChatController::Action action = [peer, id, changedText](std::shared_ptr<ChatService> service) {
        return service->edit(peer, id, changedText);
    };
    const auto failure = co_await controller->change(action);
    if (!*alive)
        co_return;
    if (failure) {
        emit notice(QString::fromStdString(*failure));
        co_return;
    }
    // The user may have switched to another message during the wait; that edit must stay open.
    if (m_editing && m_editing->id() == id)
        finishEditing();
}

void ChatComposerModel::startReply(const QString &id)
{
    auto message = visibleMessage(id.toStdString());
    if (!message || m_editing)
        return;
    m_replyTo = std::move(message);
    emit modeChanged();
    emit focusRequested();
}

void ChatComposerModel::clearReply()
{
    if (!m_replyTo)
        return;
    m_replyTo.reset();
    emit modeChanged();
}

void ChatComposerModel::startEditing(const QString &id)
{
    auto message = visibleMessage(id.toStdString());
    if (!message || message->sender() == m_peerId)
        return;
    // Saved only on entering edit mode: with draft "hi", editing one message and then another
    // still brings back "hi".
    if (!m_editing)
        m_textBeforeEdit = m_text;
    m_replyTo.reset();
    const QString text = textOf(*message);
    // Must precede setInput, whose text limit, draft and preview steps all depend on m_editing.
    setEditing(std::move(message));
    setInput(text);
    emit focusRequested();
}

void ChatComposerModel::finishEditing()
{
    if (!m_editing)
        return;
    // Edit mode ends first, so the restored text is held to the normal limit and its draft can be
    // saved again.
    setEditing(std::nullopt);
    setInput(m_textBeforeEdit);
}

bool ChatComposerModel::handleKey(int key, int modifiers, bool keyDown, bool composing)
{
    if (key == Qt::Key_Up && keyDown && m_text.isEmpty() && !m_editing) {
        if (const auto last = lastEditable()) {
            startEditing(QString::fromStdString(last->id()));
            return true;
        }
    }
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return false;
    if (modifiers & Qt::ShiftModifier)
        return false;
    if (composing)
        return false;
    // The release of Enter is taken too but sends nothing, so one press sends once.
    if (!keyDown)
        return true;
    // What is typed now goes, also while the chat refreshes (the queue keeps the order).
    if (state().view.canSend)
        send();
    return true;
}

QCoro::Task<void> ChatComposerModel::loadDraft()
{
    const auto alive = m_alive;
    const auto service = m_host.service;
    const std::string peer = m_peerId;
    std::optional<std::string> draft;
    try {
        if (service) {
            const auto chats = co_await service();
            draft = co_await chats->draft(peer);
        }
    } catch (...) { }
    if (!*alive)
        co_return;
    if (draft && m_text.isEmpty() && !m_editing)
        setInput(QString::fromStdString(*draft));
    // Set after setInput, so the loaded text is not scheduled for saving; until then no save runs,
    // and an empty field cannot overwrite the stored draft. A failed load sets it too.
    m_draftLoaded = true;
}

void ChatComposerModel::scheduleDraft()
{
    // Text under edit belongs to an existing message and must not replace the draft.
    if (!m_draftLoaded || m_editing)
        return;
    m_draftTimer.start();
}

void ChatComposerModel::saveDraft()
{
    if (!m_draftLoaded || m_editing || !m_host.service)
        return;
    core::detach(
        storeDraft(m_host.service, m_host.invalidatePreviews, m_peerId, m_text.toStdString()));
}

void ChatComposerModel::notifyTyping()
{
    // setInput has already stored its text here, so only typed changes go on.
    if (m_text == m_lastText)
        return;
    m_lastText = m_text;
    if (blank(m_text) || !m_host.sendTyping || !m_host.sendTyping() || !state().view.canSend)
        return;
    const auto now = nowMicros();
    // At most one signal per kTypingEveryMicros, counted from the last one sent.
    if (m_lastTyping && now - *m_lastTyping < kTypingEveryMicros)
        return;
    m_lastTyping = now;
    if (m_host.typing)
        core::detach(quietly(m_host.typing(m_peerId)));
}

void ChatComposerModel::schedulePreview()
{
    const std::optional<QString> link = m_editing ? std::nullopt : previewLink(m_text);
    // Typing around an unchanged link neither restarts the timer nor fetches again.
    if (link == m_previewFor)
        return;
    m_previewTimer.stop();
    m_previewFor = link;
    std::optional<QString> candidate;
    if (link && link != m_previewDismissed)
        candidate = link;
    const bool automatic = m_host.sendLinkPreviews && m_host.sendLinkPreviews();
    if (m_preview && (!link || QString::fromStdString(m_preview->url) != *link))
        m_preview.reset();
    // With automatic previews off, the link is only offered, and nothing is fetched until
    // requestPreview.
    m_previewOffer = automatic ? std::nullopt : candidate;
    m_previewLoading = false;
    emit previewChanged();
    if (candidate && automatic) {
        m_previewDue = *candidate;
        m_previewTimer.start();
    }
}

void ChatComposerModel::dismissPreview()
{
    if (m_preview) {
        // Remembered so that schedulePreview does not offer the same link again; doSend clears it.
        m_previewDismissed = QString::fromStdString(m_preview->url);
        m_preview.reset();
    } else if (m_previewOffer) {
        m_previewDismissed = m_previewOffer;
        m_previewOffer.reset();
    } else {
        return;
    }
    emit previewChanged();
}

void ChatComposerModel::requestPreview()
{
    if (m_previewOffer && !m_previewLoading)
        core::detach(loadPreview(*m_previewOffer, true));
}

QCoro::Task<void> ChatComposerModel::loadPreview(QString link, bool requested)
{
    if (requested) {
        m_previewLoading = true;
        emit previewChanged();
    }
    const auto alive = m_alive;
    const auto fetch = m_host.fetchPreview;
    std::optional<LinkPreview> result;
    try {
        if (fetch)
            result = co_await fetch(link);
    } catch (...) { }
    // A result for a link the field no longer holds is dropped.
    if (!*alive || m_previewFor != link)
        co_return;
    m_previewLoading = false;
    const bool found = result.has_value();
    if (found) {
        m_preview = std::move(result);
        m_previewOffer.reset();
    }
    emit previewChanged();
    if (!found && requested)
        emit notice(QStringLiteral("Не удалось получить превью"));
}

void ChatComposerModel::resume()
{
    core::detach(doResume());
}

QCoro::Task<void> ChatComposerModel::doResume()
{
    if (!resumeEnabled())
        co_return;
    // The copy keeps the controller alive while run is under way, even if the model goes.
    const auto controller = m_controller;
    co_await controller->run(!controller->state().loaded, true);
}

} // namespace chats
