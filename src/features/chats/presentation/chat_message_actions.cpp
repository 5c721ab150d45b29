/*
 * Runs what a user can do with messages of an open chat: the menu for one message, reactions, a
 * multiple selection, deleting, forwarding and saving photos. Menu rows and permissions are
 * derived from the controller's current state, and reactions and deletions go back through the
 * controller as actions, whose returned text becomes a notice. Deleting a selection and forwarding
 * take two steps: the first stores the messages and emits a signal to open a dialog, the second
 * takes them out again and does the work. The work runs in detached coroutines that can outlive
 * this object, so they hold a QPointer to it and test that after waiting.
 */
#include "features/chats/presentation/chat_message_actions.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/application/chat_service.h"

#include <QPointer>
#include <algorithm>

namespace chats {

namespace {

const char *const kCopied = "Текст скопирован";
const char *const kNoContacts = "Не удалось загрузить контакты";
const char *const kForwardFailed = "Не удалось переслать";
const char *const kNoName = "Без имени";

bool hasPhoto(const LocalMessage &message)
{
    // The key is tested before it is indexed, because reading a missing key from a const JSON
    // object is not allowed.
    const auto &map = message.map();
    return map.contains("photo") && map["photo"].is_object();
}

// One message deleted for both sides or for this account only.
ChatController::Action deletion(std::string peer, std::string id, bool forBoth)
{
    // The action owns its copies of both ids, since it runs later, once the controller hands it a
    // service.
    return [peer = std::move(peer), id = std::move(id), forBoth](
               std::shared_ptr<ChatService> service) {
        return forBoth ? service->deleteForEveryone(peer, id) : service->deleteForMe(peer, id);
    };
}

QVariantMap row(const char *value, const char *label, const char *icon)
{
    return {{"value", QString::fromUtf8(value)}, {"label", QString::fromUtf8(label)},
        {"icon", QString::fromUtf8(icon)}};
}

// The save dialog's availability check: the screen, the runtime and the message all still there.
QCoro::Task<bool> stillWanted(QPointer<ChatMessageActions> screen,
    std::shared_ptr<ChatActionPhotos> photos, std::shared_ptr<ChatService> service,
    std::string peer, std::string id)
{
    if (!screen || photos->closed())
        co_return false;
    const bool removed = co_await service->isMessageRemoved(peer, id);
    // The screen and the photo runtime are tested a second time because either can go away while
    // the service is answering.
    co_return !removed && screen && !photos->closed();
}

// What forwarding one message needs, passed by value so that the coroutine has its own copy. The
// photo runtime is a function here, so it is not asked for when a message is plain text.
struct ForwardStep
{
    QPointer<ChatMessageActions> screen;
    std::shared_ptr<ChatService> service;
    std::function<QCoro::Task<std::shared_ptr<ChatActionPhotos>>()> photos;
    std::string peer; // the open chat
    std::string target;
    std::string label; // the first author
};

// Queues one forwarded message; a photo goes as a new copy, dropped again when it cannot be
// queued. Throws on any failure.
QCoro::Task<void> forwardOne(ForwardStep step, LocalMessage message)
{
    QueueOptions options;
    options.forwardedFrom = step.label;
    if (!hasPhoto(message)) {
        co_await step.service->queueSend(step.target, message.text(), options);
        co_return;
    }
    const auto photos = co_await step.photos();
    const Json copy = co_await photos->prepareForward(message.map()["photo"]);
    const auto copyId = copy.value("id", std::string());
    bool queued = false;
    std::exception_ptr failure;
    try {
        // Making the copy takes time, so the screen, the runtime and the source message are
        // checked again before queueing, with the first two tested once more after the removal
        // query.
        if (step.screen && !photos->closed()) {
            const bool removed = co_await step.service->isMessageRemoved(step.peer, message.id());
            if (!removed && step.screen && !photos->closed()) {
                options.photo = copy;
                co_await step.service->queueSend(step.target, message.photoCaption(), options);
                // Set only after queueSend() has returned, so an exception there still leads to
                // removal of the copy.
                queued = true;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (queued)
        co_return;
    // An error while removing the copy is swallowed, so that the caller gets the original failure
    // instead.
    try {
        co_await photos->remove(copyId);
    } catch (...) { } // the cache's own clean-up takes an unpinned leftover later
    if (failure)
        std::rethrow_exception(failure);
    // Reached without an exception when the screen or runtime closed or the message was removed;
    // the caller treats that as a failed forward too.
    throw std::runtime_error("photo no longer available");
}

} // namespace

const QStringList &ChatMessageActions::reactionSet()
{
    // Built once, on the first call. The heart carries U+FE0F, which asks for the coloured emoji
    // form; it is part of the string, and reactions are compared as whole strings.
    static const QStringList set {QString::fromUtf8("\U0001F44D"),
        QString::fromUtf8("\u2764\uFE0F"), QString::fromUtf8("\U0001F602"),
        QString::fromUtf8("\U0001F62E"), QString::fromUtf8("\U0001F622"),
        QString::fromUtf8("\U0001F64F"), QString::fromUtf8("\U0001F44E"),
        QString::fromUtf8("\U0001F525")};
    return set;
}

ChatMessageActions::ChatMessageActions(std::shared_ptr<ChatController> controller,
    std::string peerId, QString peerName, ChatActionsHost host, QObject *parent)
    : QObject(parent)
    , m_controller(std::move(controller))
    , m_peerId(std::move(peerId))
    , m_peerName(std::move(peerName))
    , m_host(std::move(host))
{
    // Pruning waits for a loaded state, because checking the selection against a list that is not
    // loaded yet could empty it. Passing this as the context ends the connection when the object
    // is destroyed.
    connect(m_controller.get(), &ChatController::stateChanged, this, [this] {
        if (m_controller->state().loaded)
            pruneSelection();
        emit viewChanged();
    });
}

ChatMessageActions::~ChatMessageActions() = default;

const ChatView &ChatMessageActions::view() const
{
    return m_controller->state().view;
}

bool ChatMessageActions::writable() const
{
    return view().canSend && !view().hasPaused();
}

bool ChatMessageActions::own(const LocalMessage &message) const
{
    // Every sender other than the peer counts as this account.
    return message.sender() != m_peerId;
}

std::optional<LocalMessage> ChatMessageActions::visibleMessage(const std::string &id) const
{
    // Hidden messages are treated like missing ones, so callers need a single check for both.
    for (const auto &message : view().messages) {
        if (message.visible() && message.id() == id)
            return message;
    }
    return std::nullopt;
}

QVariantList ChatMessageActions::actionsFor(const QString &id) const
{
    const auto message = visibleMessage(id.toStdString());
    if (!message)
        return {};
    // The rows follow from three facts: whether the chat is writable, whose message it is and
    // whether it has a photo. For the peer's delivered photo in a chat that is not writable, the
    // result is copy, forward, savePhoto, select and hide.
    const bool canWrite = writable();
    const bool mine = own(*message);
    const bool photo = hasPhoto(*message);
    QVariantList rows;
    if (canWrite)
        rows << row("reply", "Ответить", "reply");
    rows << row("copy", "Копировать", "copy") << row("forward", "Переслать", "forward");
    if (photo)
        rows << row("savePhoto", "Сохранить фото", "save");
    rows << row("select", "Выбрать", "select");
    if (mine && canWrite)
        rows << row("edit", photo ? "Изменить подпись" : "Изменить", "edit");
    // A pending message cannot be hidden yet, but it can be withdrawn for both.
    if (!message->pending())
        rows << row("hide", "Удалить у меня", "hide");
    if (mine && canWrite)
        rows << row("delete", "Удалить у всех", "delete");
    return rows;
}

QString ChatMessageActions::ownReaction(const QString &id) const
{
    const auto message = visibleMessage(id.toStdString());
    if (!message)
        return {};
    // Takes the first reaction that is not the peer's; an empty string means there is none.
    for (const auto &[reactor, emoji] : message->reactions()) {
        if (reactor != m_peerId)
            return QString::fromStdString(emoji);
    }
    return {};
}

void ChatMessageActions::openActions(const QString &id, QPointF position, bool hasPosition)
{
    const auto rows = actionsFor(id);
    // No rows means the message is no longer visible, so no menu opens.
    if (!rows.isEmpty())
        emit actionsOpened(id, rows, position, hasPosition);
}

void ChatMessageActions::choose(const QString &id, const QString &value)
{
    // The menu was open a while: the message may have gone meanwhile.
    const auto message = visibleMessage(id.toStdString());
    if (!message || value.isEmpty())
        return;
    // Reactions arrive as "react:" followed by the emoji; the prefix is 6 characters long, hence
    // mid(6). A value matching no branch does nothing.
    if (value.startsWith(QStringLiteral("react:")))
        react(id, value.mid(6));
    else if (value == QStringLiteral("forward"))
        core::detach(forwarding({*message}));
    else if (value == QStringLiteral("savePhoto"))
        core::detach(savingPhoto(id));
    else if (value == QStringLiteral("select"))
        toggleSelection(id);
    else if (value == QStringLiteral("reply"))
        emit replyRequested(id);
    else if (value == QStringLiteral("edit"))
        emit editRequested(id);
    else if (value == QStringLiteral("copy")) {
        if (m_host.copyText)
            m_host.copyText(QString::fromStdString(message->text()));
        emit notice(QString::fromUtf8(kCopied));
    } else if (value == QStringLiteral("hide"))
        core::detach(deleting(id, false));
    else if (value == QStringLiteral("delete"))
        core::detach(deleting(id, true));
}

void ChatMessageActions::react(const QString &id, const QString &emoji)
{
    core::detach(reacting(id, emoji));
}

QCoro::Task<void> ChatMessageActions::reacting(QString id, QString emoji)
{
    // The object may be destroyed during the wait below. The QPointer then turns null, and the
    // notice is skipped.
    QPointer<ChatMessageActions> guard(this);
    if (!visibleMessage(id.toStdString()))
        co_return;
    // The same emoji again takes the own reaction away.
    const std::string value = ownReaction(id) == emoji ? std::string() : emoji.toStdString();
    // The local shared pointer keeps the controller alive for the whole call, even if this object
    // releases its own.
    auto controller = m_controller;
    ChatController::Action action
        = [peer = m_peerId, target = id.toStdString(), value](
              std::shared_ptr<ChatService> service) { return service->react(peer, target, value); };
    const auto text = co_await controller->change(std::move(action));
    if (guard && text)
        emit notice(QString::fromStdString(*text));
}

QCoro::Task<void> ChatMessageActions::deleting(QString id, bool forBoth)
{
    QPointer<ChatMessageActions> guard(this);
    auto controller = m_controller;
    const auto text = co_await controller->change(deletion(m_peerId, id.toStdString(), forBoth));
    if (guard && text)
        emit notice(QString::fromStdString(*text));
}

// --- selection ---

QStringList ChatMessageActions::selection() const
{
    QStringList ids;
    // Ids come out in the order of the chat, not in the sorted order of the set.
    for (const auto &message : selectedMessages())
        ids << QString::fromStdString(message.id());
    return ids;
}

std::vector<LocalMessage> ChatMessageActions::selectedMessages() const
{
    std::vector<LocalMessage> selected;
    for (const auto &message : view().messages) {
        if (message.visible() && m_selection.count(message.id()))
            selected.push_back(message);
    }
    return selected;
}

void ChatMessageActions::setSelection(std::set<std::string> next)
{
    // An unchanged set emits nothing, so pruning on each state change does not disturb listeners.
    if (next == m_selection)
        return;
    m_selection = std::move(next);
    emit selectionChanged();
}

void ChatMessageActions::pruneSelection()
{
    // Rebuilds the set from messages that are still visible, which drops the ids of those deleted
    // or hidden meanwhile.
    std::set<std::string> kept;
    for (const auto &message : selectedMessages())
        kept.insert(message.id());
    setSelection(std::move(kept));
}

void ChatMessageActions::toggleSelection(const QString &id)
{
    const auto key = id.toStdString();
    auto next = m_selection;
    // erase() returns 0 when the id was not selected, which makes this call an addition. Adding
    // requires a visible message; removing does not.
    if (next.erase(key) == 0) {
        if (!visibleMessage(key))
            return;
        next.insert(key);
    }
    setSelection(std::move(next));
}

void ChatMessageActions::clearSelection()
{
    setSelection({});
}

void ChatMessageActions::copySelection()
{
    QStringList texts;
    for (const auto &message : selectedMessages())
        texts << QString::fromStdString(message.text());
    if (m_host.copyText)
        m_host.copyText(texts.join(QStringLiteral("\n\n")));
    clearSelection();
    emit notice(QString::fromUtf8(kCopied));
}

void ChatMessageActions::forwardSelection()
{
    core::detach(forwarding(selectedMessages()));
}

void ChatMessageActions::deleteSelection()
{
    const auto selected = selectedMessages();
    if (selected.empty())
        return;
    // Deleting for both is offered when the chat is writable and all selected messages are own and
    // no longer pending. Three own messages and one from the peer give false.
    bool both = writable();
    m_deleting.clear();
    for (const auto &message : selected) {
        both = both && own(message) && !message.pending();
        // The ids are stored now, so a selection that changes while the dialog is open does not
        // alter what gets deleted.
        m_deleting.push_back(message.id());
    }
    m_deleteForBoth = both;
    emit deleteOpened();
}

void ChatMessageActions::confirmDelete(const QString &choice)
{
    core::detach(deletingSelection(choice));
}

void ChatMessageActions::cancelDelete()
{
    m_deleting.clear();
}

QCoro::Task<void> ChatMessageActions::deletingSelection(QString choice)
{
    QPointer<ChatMessageActions> guard(this);
    // The list is taken out at once, so a second confirmation finds nothing to delete. A choice
    // refused below discards it as well.
    const auto ids = std::exchange(m_deleting, {});
    const bool forBoth = choice == QStringLiteral("delete");
    // Deleting for both is only done when the dialog offered it.
    if ((!forBoth && choice != QStringLiteral("hide")) || (forBoth && !m_deleteForBoth))
        co_return;
    auto controller = m_controller;
    const auto peer = m_peerId;
    std::optional<std::string> first;
    // Messages are deleted one after another, and an error text does not stop the rest. Only the
    // first text is kept, so five failures show one notice.
    for (const auto &id : ids) {
        const auto text = co_await controller->change(deletion(peer, id, forBoth));
        if (text && !first)
            first = text;
    }
    if (!guard)
        co_return;
    clearSelection();
    if (first)
        emit notice(QString::fromStdString(*first));
}

// --- forwarding ---

QCoro::Task<void> ChatMessageActions::forwarding(std::vector<LocalMessage> messages)
{
    QPointer<ChatMessageActions> guard(this);
    std::vector<ForwardTarget> targets;
    // A host without a contact source is reported in the same way as one whose loading failed. An
    // empty contact list is not a failure.
    bool failed = !m_host.targets;
    if (m_host.targets) {
        try {
            targets = co_await m_host.targets();
        } catch (...) {
            failed = true;
        }
    }
    if (!guard)
        co_return;
    if (failed) {
        emit notice(QString::fromUtf8(kNoContacts));
        co_return;
    }
    // Messages, targets and rows are all filled in before the signal, so that its receiver can
    // read them straight away.
    m_forwarding = std::move(messages);
    m_targets = std::move(targets);
    m_targetRows.clear();
    for (const auto &t : m_targets) {
        m_targetRows << QVariantMap {{"id", t.id}, {"nickname", t.nickname},
            {"displayName", t.displayName}, {"avatarId", t.avatarId}, {"name", t.name}};
    }
    emit forwardOpened();
}

void ChatMessageActions::forwardTo(const QString &contactId)
{
    core::detach(forwardingTo(contactId));
}

void ChatMessageActions::cancelForward()
{
    m_forwarding.clear();
}

QCoro::Task<void> ChatMessageActions::forwardingTo(QString contactId)
{
    QPointer<ChatMessageActions> guard(this);
    // Taking the messages out means that a second choice in the same dialog forwards nothing.
    const auto messages = std::exchange(m_forwarding, {});
    const auto target = std::find_if(m_targets.begin(), m_targets.end(),
        [&](const ForwardTarget &t) { return t.id == contactId; });
    if (target == m_targets.end())
        co_return;
    // A copy, because m_targets can be replaced by another forward during the waits below, which
    // would leave the iterator dangling.
    const ForwardTarget chosen = *target;
    std::optional<QString> profileName;
    if (m_host.ownName)
        profileName = m_host.ownName();
    const auto ownName = profileName.value_or(QString::fromUtf8(kNoName)).toStdString();

    bool failed = false;
    // The photo source is copied into the step before the first wait; the label is filled in for
    // each message in the loop.
    ForwardStep step {guard, nullptr, m_host.photos, m_peerId, chosen.id.toStdString(), {}};
    try {
        step.service = co_await m_host.service();
    } catch (...) {
        failed = true;
    }
    // Messages go one at a time, in order, and the first failure ends the loop. If the second of
    // three fails, the first stays queued and the third is not tried.
    for (std::size_t i = 0; !failed && i < messages.size(); ++i) {
        if (!guard)
            co_return;
        const auto &message = messages[i];
        if (!visibleMessage(message.id()))
            continue; // gone while the dialog was open
        const auto &map = message.map();
        // A message that was itself forwarded keeps the label it carries; otherwise the label is
        // the own name or the peer's, depending on the sender.
        if (map.contains("forwarded") && map["forwarded"].is_string())
            step.label = map["forwarded"].get<std::string>(); // the first author stays
        else
            step.label = own(message) ? ownName : m_peerName.toStdString();
        try {
            co_await forwardOne(step, message);
        } catch (...) {
            failed = true;
        }
    }
    if (!guard)
        co_return;
    // Done after a failure too, since earlier messages may already have been queued.
    if (m_host.invalidatePreviews)
        m_host.invalidatePreviews();
    clearSelection();
    // The open chat needs a refresh only when it is itself the target.
    if (chosen.id.toStdString() == m_peerId)
        emit refreshRequested();
    emit notice(
        failed ? QString::fromUtf8(kForwardFailed) : QStringLiteral("Переслано: ") + chosen.name);
}

// --- photos ---

QCoro::Task<void> ChatMessageActions::savingPhoto(QString id)
{
    QPointer<ChatMessageActions> guard(this);
    const auto message = visibleMessage(id.toStdString());
    if (!message || !hasPhoto(*message))
        co_return;
    // The descriptor is copied out before any wait, so saving works with the photo as it was when
    // chosen.
    const Json descriptor = message->map()["photo"];
    const auto host = m_host; // this model may be gone after the first wait
    std::shared_ptr<ChatActionPhotos> photos;
    bool saved = false;
    bool failed = false;
    try {
        photos = co_await host.photos();
        const auto service = co_await host.service();
        std::function<QCoro::Task<bool>()> wanted
            = [guard, photos, service, peer = m_peerId, target = id.toStdString()] {
                  return stillWanted(guard, photos, service, peer, target);
              };
        saved = co_await photos->save(descriptor, std::move(wanted));
    } catch (...) {
        failed = true;
    }
    if (!guard)
        co_return;
    // When save() returns false without throwing, nothing is shown.
    if (failed)
        emit notice(QStringLiteral("Не удалось сохранить фотографию"));
    else if (saved && !photos->closed())
        emit notice(QStringLiteral("Фотография сохранена"));
}

} // namespace chats
