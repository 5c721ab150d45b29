#include "features/chats/presentation/chat_screen_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/chats/application/chat_alerts.h"
#include "features/chats/application/chat_controllers.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/application/typing_peers.h"
#include "features/chats/presentation/chat_screen_rules.h"

#include <QLoggingCategory>
#include <algorithm>
#include <limits>

Q_DECLARE_LOGGING_CATEGORY(lcChats)

namespace chats {

namespace {

// A disappearing message far in the future waits in steps the timer can hold.
constexpr std::int64_t kLongestWaitMs = std::numeric_limits<int>::max() / 2;

QString textOf(const LocalMessage &message)
{
    try {
        return QString::fromStdString(message.text());
    } catch (const core::FormatError &) {
        return {};
    }
}

// A loaded message by id; replies mostly quote recent ones, so the search starts at the newest.
const LocalMessage *findLoaded(const ChatView &view, const std::string &id)
{
    for (auto it = view.messages.rbegin(); it != view.messages.rend(); ++it) {
        const auto found = it->map().find("id");
        if (found != it->map().end() && found->is_string()
            && found->get_ref<const std::string &>() == id)
            return &*it;
    }
    return nullptr;
}

std::optional<std::string> quotedId(const LocalMessage &message)
{
    const auto it = message.map().find("replyTo");
    if (it == message.map().end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The quoted message when it is loaded and visible.
std::optional<std::string> replyTarget(const ChatView &view, const LocalMessage &message)
{
    const auto target = quotedId(message);
    if (!target)
        return std::nullopt;
    const auto *found = findLoaded(view, *target);
    return found && found->visible() ? target : std::nullopt;
}

// The photo's message is still in the chat; the service is resolved when asked.
QCoro::Task<std::optional<bool>> messageExists(
    core::state::Container &container, std::string peer, std::string id)
{
    const auto service = co_await core::state::settledValue(container, chatServiceProvider);
    co_return !(co_await service->isMessageRemoved(std::move(peer), std::move(id)));
}

} // namespace

ChatScreenModel::ChatScreenModel(
    core::state::Container &container, ChatScreenPeer peer, ChatScreenHost host, QObject *parent)
    : QObject(parent)
    , m_container(container)
    , m_peer(std::move(peer))
    , m_host(std::move(host))
{
    m_search.setSource([this](const QString &query) { return m_timeline.matches(query); });
    connect(&m_search, &ChatScreenSearch::changed, this, [this] {
        m_timeline.setQuery(m_search.query());
        showHighlight();
    });
    m_timeline.setInputs(timelineInputs());
    connect(&m_search, &ChatScreenSearch::jumpRequested, this, &ChatScreenModel::jumpToMessage);

    m_highlightTimer.setSingleShot(true);
    m_highlightTimer.setInterval(kHighlightMs);
    connect(&m_highlightTimer, &QTimer::timeout, this, [this] {
        m_highlighted.reset();
        showHighlight();
        emit highlightChanged();
    });
    m_expiryTimer.setSingleShot(true);
    connect(&m_expiryTimer, &QTimer::timeout, this, [this] {
        const auto left = m_expiryScheduled
            ? (m_expiryScheduled->microsecondsSinceEpoch() - now().microsecondsSinceEpoch()) / 1000
            : 0;
        if (left > 0 && m_expiryTimer.interval() >= kLongestWaitMs) {
            m_expiryTimer.start(static_cast<int>(std::min(left + kExpiryGraceMs, kLongestWaitMs)));
            return;
        }
        if (m_controller)
            core::detach(m_controller->reload());
    });
    m_refreshTimer.setInterval(kRefreshMs);
    connect(&m_refreshTimer, &QTimer::timeout, this, &ChatScreenModel::refreshIfShown);

    try {
        m_inbox = container.read(chatInboxProvider);
    } catch (...) {
        m_inbox.reset(); // no inbox: nothing to register with
    }
    activate();

    const auto typing = container.read(typingPeersProvider);
    connect(typing.get(), &TypingPeers::changed, this, [this, weak = std::weak_ptr(typing)] {
        const auto peers = weak.lock();
        const bool now = peers && peers->typing(m_peer.id);
        if (now != m_typing) {
            m_typing = now;
            emit typingChanged();
        }
    });
    m_typing = typing->typing(m_peer.id);

    // Before the first layout, so that the alerts are placed with it.
    m_watches.push_back(container.listen<ChatAlerts>(chatAlertsProvider,
        [this](std::shared_ptr<ChatAlerts> alerts) { showAlerts(alerts->list); }));
    showAlerts(container.read(chatAlertsProvider)->list);

    // A new chat service rebuilds the registry: take the peer's new controller and read again.
    m_watches.push_back(container.listen<ChatControllers>(
        chatControllerProvider, [this](std::shared_ptr<ChatControllers> controllers) {
            takeController(controllers->hold(m_peer.id));
            refresh();
        }));
    takeController(container.read(chatControllerProvider)->hold(m_peer.id));

    // After the first frame.
    QTimer::singleShot(0, this, &ChatScreenModel::refresh);
    m_refreshTimer.start();
}

ChatScreenModel::~ChatScreenModel()
{
    m_refreshTimer.stop();
    m_highlightTimer.stop();
    m_expiryTimer.stop();
    m_watches.clear();
    disconnect(m_stateConnection);
    deactivate();
}

QString ChatScreenModel::peerName() const
{
    const auto name = m_peer.displayName.trimmed();
    return name.isEmpty() ? m_peer.nickname : name;
}

void ChatScreenModel::startCall(bool video)
{
    if (m_host.startCall && m_chat.value(QStringLiteral("canSend")).toBool())
        m_host.startCall(m_peer.id, peerName(), video);
}

QObject *ChatScreenModel::avatarImages() const
{
    return m_host.avatarImages ? m_host.avatarImages() : nullptr;
}

void ChatScreenModel::setCompanions(QObject *composer, QObject *actions)
{
    if (m_composer == composer && m_actions == actions)
        return;
    if (m_composer && m_composer != composer && m_composer->parent() == this)
        m_composer->deleteLater();
    if (m_actions && m_actions != actions && m_actions->parent() == this)
        m_actions->deleteLater();
    m_composer = composer;
    m_actions = actions;
    emit companionsChanged();
}

void ChatScreenModel::takeController(std::shared_ptr<ChatController> controller)
{
    if (controller == m_controller)
        return;
    disconnect(m_stateConnection);
    m_controller = std::move(controller);
    m_following = false;
    m_stateConnection = connect(
        m_controller.get(), &ChatController::stateChanged, this, &ChatScreenModel::stateChanged);
    if (m_host.makeComposer || m_host.makeActions) {
        setCompanions(m_host.makeComposer ? m_host.makeComposer(m_controller, this) : nullptr,
            m_host.makeActions ? m_host.makeActions(m_controller, this) : nullptr);
    }
    stateChanged();
}

QString ChatScreenModel::highlightedId() const
{
    return m_highlighted ? QString::fromStdString(*m_highlighted) : QString();
}

QVariantMap ChatScreenModel::chatValues() const
{
    QVariantMap out;
    const auto &state = m_controller->state();
    const auto &view = state.view;
    out["loaded"] = state.loaded;
    out["busy"] = state.busy;
    out["showProgress"] = state.showProgress;
    out["error"] = state.error ? QString::fromStdString(*state.error) : QString();
    out["canSend"] = view.canSend;
    out["hasPaused"] = m_summary.hasPaused;
    out["writable"] = view.canSend && !m_summary.hasPaused;
    out["hasOlder"] = view.hasOlder;
    out["ttl"] = qint64(view.ttl);
    out["timerLabel"] = screen::periodLabel(view.ttl);
    out["safetyAvailable"] = view.safetyCode.has_value() && view.scannableCode.has_value();
    out["verified"] = view.verified;
    out["statusText"] = screen::encryptionStatus(view);
    out["statusVerified"] = view.verified || view.emojiVerified;
    return out;
}

void ChatScreenModel::stateChanged()
{
    if (!m_controller)
        return;
    const auto &state = m_controller->state();
    // Followed until the first position is given: the refresh after a cached view may bring what
    // the account's other device read meanwhile.
    if (state.loaded && !m_unreadPositioned) {
        m_readSequenceAtOpen = std::max(m_readSequenceAtOpen.value_or(0), state.view.readSequence);
        if (m_inbox) {
            const auto read = m_inbox->readOnScreen.find(m_peer.id);
            if (read != m_inbox->readOnScreen.end())
                m_readSequenceAtOpen = std::max(*m_readSequenceAtOpen, read->second);
        }
    }
    syncTimeline();
    // Read once per change: the view's bindings ask for `chat` many times.
    m_summary = m_tally.summary();
    m_chat = chatValues();
    // Placed once the refresh is through: a cached view may not hold what came meanwhile.
    if (!m_unreadPositioned && state.loaded && !state.busy)
        placeFirst();
    scheduleExpiry();
    considerAcknowledging();
    emit chatChanged();
}

ChatTimelineModel::Inputs ChatScreenModel::timelineInputs()
{
    // The rows ask at drawing time, so that nothing holds a copy of the view; a change of what
    // they answer is signalled by the timeline's own setters.
    ChatTimelineModel::Inputs in;
    in.peerId = m_peer.id;
    in.peerLabel = peerName();
    in.statusOf = [this](const LocalMessage &m) -> std::optional<MessageStatus> {
        if (!m_controller)
            return std::nullopt;
        return m_controller->state().view.status(m);
    };
    in.quoteOf = [this](const LocalMessage &m) -> std::optional<std::pair<QString, QString>> {
        const auto target = quotedId(m);
        if (!target || !m_controller)
            return std::nullopt;
        const auto *found = findLoaded(m_controller->state().view, *target);
        if (!found)
            return std::pair {QString(), QStringLiteral("Сообщение недоступно")};
        const QString label = found->sender() == m_peer.id ? peerName() : QStringLiteral("Вы");
        if (found->hidden() || found->kind())
            return std::pair {label, QStringLiteral("Сообщение недоступно")};
        if (found->deleted())
            return std::pair {label, QStringLiteral("Сообщение удалено")};
        return std::pair {label, textOf(*found)};
    };
    in.quoteTappable = [this](const LocalMessage &m) {
        return m_controller && replyTarget(m_controller->state().view, m).has_value();
    };
    return in;
}

void ChatScreenModel::syncTimeline()
{
    const auto &state = m_controller->state();
    const auto &view = state.view;
    const bool reading = shown() && m_active && m_atBottom;
    // The controller's changes are against its state before, which this screen showed only when
    // it followed this controller since.
    const auto changes = m_timeline.showView(view,
        m_following ? m_controller->changes() : ViewChanges {}, m_readSequenceAtOpen, reading);
    m_following = true;
    m_tally.apply(changes.left,
        std::span(view.messages).subspan(changes.cameFrom, changes.cameTo - changes.cameFrom));
    m_search.update();
    m_unreadCount = m_tally.unreadCount(readThrough(), view.readSequence);
    if (m_controller->state().loaded && !changes.photosGone.empty()) {
        QStringList gone;
        for (const auto &id : changes.photosGone)
            gone.append(QString::fromStdString(id));
        emit photosGone(gone);
    }
}

void ChatScreenModel::showAlerts(const std::vector<ChatAlert> &alerts)
{
    std::vector<TimelineAlert> peers;
    for (const auto &alert : alerts) {
        if (alert.sender == m_peer.id)
            peers.push_back(alert);
    }
    m_timeline.setAlerts(std::move(peers));
}

void ChatScreenModel::deleteAlert(const QString &alertId)
{
    core::detach(deleteAlertNow(alertId.toStdString()));
}

QCoro::Task<void> ChatScreenModel::deleteAlertNow(std::string alertId)
{
    QPointer guard(this);
    bool failed = false;
    try {
        const auto alerts = m_container.read(chatAlertsProvider);
        if (alerts->remove) {
            auto removal = alerts->remove(std::move(alertId));
            co_await std::move(removal);
        } else {
            failed = true; // no inbox to delete in
        }
    } catch (const std::exception &e) {
        qCWarning(lcChats) << "an alert deletion failed:" << e.what();
        failed = true;
    }
    // The list that follows a deletion comes through the holder, not from here.
    if (guard && failed)
        emit notice(QStringLiteral("Не удалось удалить тревогу."));
}

void ChatScreenModel::showHighlight()
{
    m_timeline.setHighlighted(m_highlighted ? m_highlighted : m_search.currentMatch());
}

QObject *ChatScreenModel::photoContent(const QString &messageId, QObject *owner)
{
    if (!m_controller || !m_host.photoContent)
        return nullptr;
    const std::string id = messageId.toStdString();
    const auto *found = findLoaded(m_controller->state().view, id);
    if (!found || !found->photoId())
        return nullptr;
    auto exists = [container = &m_container, peer = m_peer.id, id] {
        return messageExists(*container, peer, id);
    };
    try {
        return m_host.photoContent(found->map().at("photo"), std::move(exists), owner);
    } catch (...) {
        // A malformed descriptor: the bubble keeps its caption.
        qCWarning(lcChats) << "a photo message's descriptor was refused";
        return nullptr;
    }
}

void ChatScreenModel::activate()
{
    if (!m_inbox)
        return;
    if (m_active) {
        m_inbox->activePeerId = m_peer.id;
        m_inbox->activeScreen = this;
    }
    m_inbox->openPeerId = m_peer.id;
    m_inbox->openScreen = this;
    m_inbox->refreshOpenChat = [self = QPointer(this)] {
        if (self)
            self->refreshIfShown();
    };
}

void ChatScreenModel::deactivate()
{
    if (!m_inbox)
        return;
    // Only this screen's registration: another screen's stays, of this chat too.
    if (m_inbox->activeScreen == this) {
        m_inbox->activePeerId.reset();
        m_inbox->activeScreen = nullptr;
    }
    if (m_inbox->openScreen == this) {
        m_inbox->openPeerId.reset();
        m_inbox->refreshOpenChat = nullptr;
        m_inbox->openScreen = nullptr;
    }
}

void ChatScreenModel::setInFront(bool inFront)
{
    if (inFront == m_inFront)
        return;
    m_inFront = inFront;
    if (!inFront) {
        deactivate();
        return;
    }
    // A page above closed: register again and read what came meanwhile.
    activate();
    refresh();
    considerAcknowledging();
}

void ChatScreenModel::setApplicationState(int state)
{
    const bool wasVisible = m_visible;
    m_active = state == Qt::ApplicationActive;
    m_visible = m_active || state == Qt::ApplicationInactive;
    if (!m_active && m_inbox && m_inbox->activeScreen == this) {
        m_inbox->activePeerId.reset();
        m_inbox->activeScreen = nullptr;
    }
    if (m_visible && m_inFront)
        activate();
    if (m_active || (m_visible && !wasVisible))
        refresh();
}

void ChatScreenModel::setAtBottom(bool atBottom)
{
    // Until the view reached the divider, it speaks of where it stood before: at the newest end,
    // which would read every unread message unseen.
    if (m_placing || atBottom == m_atBottom)
        return;
    m_atBottom = atBottom;
    considerAcknowledging();
}

void ChatScreenModel::setPlaced(bool atBottom)
{
    m_placing = false;
    m_atBottom = atBottom;
    considerAcknowledging();
}

void ChatScreenModel::refresh()
{
    if (m_controller)
        core::detach(runNow(!m_controller->state().loaded));
}

void ChatScreenModel::refreshIfShown()
{
    if (shown())
        refresh();
}

void ChatScreenModel::refreshManually()
{
    if (m_controller)
        core::detach(runNow(true));
}

QCoro::Task<void> ChatScreenModel::runNow(bool showProgress)
{
    QPointer self(this);
    const auto controller = m_controller;
    // The service may still be opening: its failure, if any, is the run's to show.
    try {
        co_await core::state::settledValue(m_container, chatServiceProvider);
    } catch (...) { }
    if (!self || controller != m_controller)
        co_return;
    co_await controller->run(showProgress);
}

void ChatScreenModel::loadOlder(bool retry)
{
    if (!m_controller || (m_olderFailed && !retry) || !m_controller->state().view.hasOlder)
        return;
    if (m_olderFailed) {
        m_olderFailed = false;
        emit olderFailedChanged();
    }
    core::detach(loadOlderNow());
}

QCoro::Task<void> ChatScreenModel::loadOlderNow()
{
    QPointer self(this);
    const auto controller = m_controller;
    const bool loaded = co_await controller->loadOlder();
    if (!self || loaded)
        co_return;
    // No automatic retry: the timeline's retry control asks again.
    m_olderFailed = true;
    emit olderFailedChanged();
}

void ChatScreenModel::retryMessage(const QString &messageId)
{
    if (m_controller)
        core::detach(m_controller->retryMessage(messageId.toStdString()));
}

void ChatScreenModel::setSelection(const QStringList &ids)
{
    std::set<std::string> next;
    for (const auto &id : ids)
        next.insert(id.toStdString());
    if (next == m_selection)
        return;
    m_selection = next;
    m_timeline.setSelected(std::move(next));
}

void ChatScreenModel::jumpToMessage(const QString &messageId)
{
    const int row = m_timeline.rowOf(messageId);
    if (row < 0) {
        emit notice(QStringLiteral("Сообщение недоступно"));
        return;
    }
    emit revealRow(row);
    m_highlighted = messageId.toStdString();
    m_highlightTimer.start();
    showHighlight();
    emit highlightChanged();
}

void ChatScreenModel::jumpToQuoteOf(const QString &messageId)
{
    if (!m_controller || !m_selection.empty())
        return;
    const auto &view = m_controller->state().view;
    const auto *m = findLoaded(view, messageId.toStdString());
    if (!m)
        return;
    if (const auto target = replyTarget(view, *m))
        jumpToMessage(QString::fromStdString(*target));
}

std::int64_t ChatScreenModel::readThrough() const
{
    std::int64_t read = m_acknowledgedSequence;
    if (m_inbox) {
        const auto seen = m_inbox->readOnScreen.find(m_peer.id);
        if (seen != m_inbox->readOnScreen.end())
            read = std::max(read, seen->second);
    }
    return read;
}

void ChatScreenModel::placeFirst(bool pagesRead)
{
    if (m_loadingTowardUnread)
        return;
    if (!pagesRead && unreadBelowView()) {
        m_loadingTowardUnread = true;
        core::detach(loadTowardUnread());
        return;
    }
    m_unreadPositioned = true;
    const int row = m_timeline.unreadRow();
    // The view goes to the divider, away from the newest end, until it says where it stands.
    if (row >= 0) {
        m_atBottom = false;
        m_placing = true;
    }
    emit initialPosition(row);
}

bool ChatScreenModel::unreadBelowView() const
{
    // The first unread message lies below the loaded messages when the oldest of them is
    // already unread and older history exists.
    const auto &view = m_controller->state().view;
    if (!view.hasOlder || !m_readSequenceAtOpen)
        return false;
    for (const auto &m : view.messages) {
        if (const auto sequence = m.sequence(); sequence && *sequence > 0)
            return *sequence > *m_readSequenceAtOpen && m_timeline.unreadRow() >= 0;
    }
    return false;
}

QCoro::Task<void> ChatScreenModel::loadTowardUnread()
{
    QPointer self(this);
    const auto controller = m_controller;
    for (int page = 0; page < kUnreadPagesAtOpen; ++page) {
        const bool loaded = co_await controller->loadOlder();
        if (!self)
            co_return;
        if (controller != m_controller)
            break;
        if (!loaded || !unreadBelowView())
            break;
    }
    m_loadingTowardUnread = false;
    // Deeper than the bound, the divider stands above the oldest message read in and moves up
    // as the reader scrolls back.
    placeFirst(true);
    considerAcknowledging();
}

void ChatScreenModel::considerAcknowledging()
{
    if (!m_controller)
        return;
    const auto &state = m_controller->state();
    if (state.busy || state.error || !m_active || !m_atBottom || !m_unreadPositioned)
        return;
    const auto marks = m_summary.marks;
    // Seen at the newest end, so read, even when this screen goes before its mark is through:
    // the chat moving between the page and the pane drops the mark, and the next screen would
    // call it new.
    if (m_inbox && shown() && state.loaded) {
        auto &read = m_inbox->readOnScreen[m_peer.id];
        read = std::max(read, marks.sequence);
    }
    if (m_ackScheduled
        || (marks.sequence <= m_acknowledgedSequence && marks.callId <= m_acknowledgedCallId))
        return;
    m_ackScheduled = true;
    // After the current frame, if the screen is still the one in front.
    QTimer::singleShot(0, this, [this, marks] {
        m_ackScheduled = false;
        if (m_active && m_inFront && m_atBottom)
            core::detach(acknowledgeNow(marks.sequence, marks.callId));
    });
}

QCoro::Task<void> ChatScreenModel::acknowledgeNow(std::int64_t sequence, std::int64_t callId)
{
    if (m_acknowledging || !m_controller)
        co_return;
    if (sequence <= m_acknowledgedSequence && callId <= m_acknowledgedCallId)
        co_return;
    QPointer self(this);
    const auto controller = m_controller;
    m_acknowledging = true;
    const bool marked = co_await controller->acknowledge(sequence, callId);
    if (!self)
        co_return;
    m_acknowledging = false;
    if (marked) {
        if (m_inbox) {
            auto &read = m_inbox->readOnScreen[m_peer.id];
            read = std::max(read, sequence);
        }
        m_acknowledgedSequence = sequence;
        m_acknowledgedCallId = callId;
        m_unreadCount = m_tally.unreadCount(readThrough(), controller->state().view.readSequence);
        emit chatChanged();
    }
}

core::UtcTime ChatScreenModel::now() const
{
    return m_host.now ? m_host.now() : core::UtcTime::now();
}

void ChatScreenModel::scheduleExpiry()
{
    const auto &next = m_summary.nextExpiry;
    // None: a timer already set stays. The same expiry: it is already waited for.
    if (!next || next == m_expiryScheduled)
        return;
    m_expiryScheduled = next;
    const auto left = std::max<std::int64_t>(
        0, (next->microsecondsSinceEpoch() - now().microsecondsSinceEpoch()) / 1000);
    m_expiryTimer.start(static_cast<int>(std::min(left + kExpiryGraceMs, kLongestWaitMs)));
}

} // namespace chats
