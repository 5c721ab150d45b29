#pragma once

// The chat screen's own state over the peer's shared controller: reading and refreshing, the
// chat inbox's registration while the screen is in front, read acknowledgement, the
// disappearing-message timer, the title bar's and status line's values, the timer and safety
// changes, links, jumps with their highlight, and the search. The conversation stays in the
// controller; the composer's and the actions' models come from App beside this one.

#include "core/presentation/qr_reader.h"
#include "core/state/container.h"
#include "core/time/utc_time.h"
#include "features/chats/presentation/chat_screen_rules.h"
#include "features/chats/presentation/chat_screen_search.h"
#include "features/chats/presentation/chat_timeline_model.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>

namespace chats {

class ChatController;
class ChatInbox;
class SafetyCodeDialogModel;
struct ChatScreenState;

struct ChatScreenPeer
{
    std::string id;
    QString title;
    QString nickname;
    QString displayName;
    QString avatarId;
};

// What the screen reaches outside the chat engine; App fills it.
struct ChatScreenHost
{
    // The platform's URL opener: false (or a throw) when nothing opened the address.
    std::function<bool(const QUrl &)> openUrl;
    // The account's avatar pictures for the title bar's avatar, and one's bytes for the viewer
    // (empty when it has not arrived).
    std::function<QObject *()> avatarImages;
    std::function<QByteArray(const QString &avatarId)> avatarBytes;
    // The composer's and the actions' models over a (new) controller, owned by `parent`.
    std::function<QObject *(std::shared_ptr<ChatController>, QObject *parent)> makeComposer;
    std::function<QObject *(std::shared_ptr<ChatController>, QObject *parent)> makeActions;
    // Places a call to the peer (audio, or video); empty while calls are not wired.
    std::function<void(const std::string &peerId, const QString &peerName, bool video)> startCall;
    // The clock of disappearing messages; the system clock when empty.
    std::function<core::UtcTime()> now;
    // The photo area of a photo message from its "photo" descriptor, owned by `owner`; null when
    // the descriptor is unusable. `exists` answers whether the message is still there.
    std::function<QObject *(const Json &photo,
        std::function<QCoro::Task<std::optional<bool>>()> exists, QObject *owner)>
        photoContent;
};

class ChatScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root controller")
    Q_PROPERTY(QString peerId READ peerId CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString nickname READ nickname CONSTANT)
    Q_PROPERTY(QString displayName READ displayName CONSTANT)
    Q_PROPERTY(QString avatarId READ avatarId CONSTANT)
    // The display name when set, else the nickname.
    Q_PROPERTY(QString peerName READ peerName CONSTANT)
    Q_PROPERTY(QObject *avatarImages READ avatarImages CONSTANT)
    // Only an avatar with an id opens the viewer.
    Q_PROPERTY(bool avatarViewable READ avatarViewable CONSTANT)
    Q_PROPERTY(chats::ChatTimelineModel *timeline READ timeline CONSTANT)
    Q_PROPERTY(chats::ChatScreenSearch *search READ search CONSTANT)
    // Other helpers' models; null until App sets them.
    Q_PROPERTY(QObject *composerModel READ composerModel NOTIFY companionsChanged)
    Q_PROPERTY(QObject *actionsModel READ actionsModel NOTIFY companionsChanged)
    // Calls can be placed from here (the chat must also be able to send).
    Q_PROPERTY(bool callsAvailable READ callsAvailable CONSTANT)
    // {loaded, busy, showProgress, error, canSend, writable, hasPaused, hasOlder, ttl,
    //  timerLabel, safetyAvailable, verified, statusText, statusVerified}
    Q_PROPERTY(QVariantMap chat READ chat NOTIFY chatChanged)
    Q_PROPERTY(bool olderFailed READ olderFailed NOTIFY olderFailedChanged)
    Q_PROPERTY(int unreadCount READ unreadCount NOTIFY chatChanged)
    Q_PROPERTY(bool typing READ typing NOTIFY typingChanged)
    Q_PROPERTY(QString highlightedId READ highlightedId NOTIFY highlightChanged)

public:
    static constexpr int kRefreshMs = 60000;
    static constexpr int kHighlightMs = 1500;
    // Older pages read at opening to reach the first unread message: a bound, so that a chat
    // with thousands of unread messages opens at the same cost.
    static constexpr int kUnreadPagesAtOpen = 5;
    static constexpr int kExpiryGraceMs = 500;

    ChatScreenModel(core::state::Container &container, ChatScreenPeer peer, ChatScreenHost host,
        QObject *parent = nullptr);
    ~ChatScreenModel() override;

    QString peerId() const { return QString::fromStdString(m_peer.id); }
    QString title() const { return m_peer.title; }
    QString nickname() const { return m_peer.nickname; }
    QString displayName() const { return m_peer.displayName; }
    QString avatarId() const { return m_peer.avatarId; }
    QString peerName() const;
    QObject *avatarImages() const;
    ChatTimelineModel *timeline() { return &m_timeline; }
    ChatScreenSearch *search() { return &m_search; }
    QObject *composerModel() const { return m_composer; }
    QObject *actionsModel() const { return m_actions; }
    void setCompanions(QObject *composer, QObject *actions);
    bool callsAvailable() const { return bool(m_host.startCall); }
    // The title bar's call buttons.
    Q_INVOKABLE void startCall(bool video);
    QVariantMap chat() const { return m_chat; }
    bool olderFailed() const { return m_olderFailed; }
    int unreadCount() const { return m_unreadCount; }
    bool typing() const { return m_typing; }
    QString highlightedId() const;

    // Route and lifecycle, as the view learns them: the screen's route is the top one; the
    // application's state (Qt::ApplicationState).
    Q_INVOKABLE void setInFront(bool inFront);
    Q_INVOKABLE void setApplicationState(int state);
    // The timeline is at its newest end (offset from it at most 48 px).
    Q_INVOKABLE void setAtBottom(bool atBottom);
    // The view went to the first position given by `initialPosition` and says where it stands.
    Q_INVOKABLE void setPlaced(bool atBottom);
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void refreshIfShown();
    // The error row's "Повторить" and the title bar's refresh: progress shows.
    Q_INVOKABLE void refreshManually();
    Q_INVOKABLE void loadOlder(bool retry);
    Q_INVOKABLE void retryMessage(const QString &messageId);
    // The selected ids as the actions' model holds them (the timeline marks them).
    Q_INVOKABLE void setSelection(const QStringList &ids);
    // Scrolls to the message and highlights it for 1500 ms; "Сообщение недоступно" when it is
    // not among the loaded ones.
    Q_INVOKABLE void jumpToMessage(const QString &messageId);
    // A tapped reply quote of the message: a jump to the quoted one while nothing is selected.
    Q_INVOKABLE void jumpToQuoteOf(const QString &messageId);
    // Periods {seconds, label, current} for the timer dialog, in order.
    Q_INVOKABLE QVariantList timerOptions() const;
    Q_INVOKABLE void chooseTimer(int seconds);
    // The safety-code dialog's state for the view's code, or null when there is no code; the
    // dialog's confirmation is recorded through the controller.
    Q_INVOKABLE QObject *safetyCode();
    // The link dialog's "Открыть".
    Q_INVOKABLE void openLink(const QString &link);
    // The alert deletion's "Удалить": the alert goes on every device of the account; a failure
    // is a notice.
    Q_INVOKABLE void deleteAlert(const QString &alertId);
    // The photo area of a shown photo message, owned by `owner` (the bubble), so that its
    // decrypted bytes go with the bubble; null for other messages.
    Q_INVOKABLE QObject *photoContent(const QString &messageId, QObject *owner);
    bool avatarViewable() const { return !m_peer.avatarId.isEmpty(); }
    // Decodes the peer's avatar for the viewer off the window's thread: `avatarOpened` follows
    // once decoded; nothing when it has not arrived or does not decode in time.
    Q_INVOKABLE void openAvatar();

    // For tests.
    const std::shared_ptr<ChatController> &controller() const { return m_controller; }
    std::optional<core::UtcTime> expiryScheduled() const { return m_expiryScheduled; }
    int expiryIntervalMs() const
    {
        return m_expiryTimer.isActive() ? m_expiryTimer.interval() : -1;
    }
    bool acknowledging() const { return m_acknowledging; }
    std::int64_t acknowledgedSequence() const { return m_acknowledgedSequence; }
    std::optional<std::int64_t> readSequenceAtOpen() const { return m_readSequenceAtOpen; }

signals:
    void chatChanged();
    void olderFailedChanged();
    void typingChanged();
    void highlightChanged();
    void companionsChanged();
    // A transient message at the bottom of the screen.
    void notice(const QString &text);
    void avatarOpened(const QImage &image);
    // The view scrolls: a timeline row to the middle, or (first read of the chat) the unread
    // divider's row to the top edge; -1 as the row means the newest end. Nothing is
    // acknowledged before the first position is given.
    void revealRow(int row);
    void initialPosition(int unreadRow);
    // Photo messages that left the loaded conversation (deleted or expired): an open viewer of
    // one of them closes.
    void photosGone(const QStringList &messageIds);

private:
    void takeController(std::shared_ptr<ChatController> controller);
    void stateChanged();
    QVariantMap chatValues() const;
    ChatTimelineModel::Inputs timelineInputs();
    // The timeline follows the controller's new view: only what changed is signalled.
    void syncTimeline();
    void showHighlight();
    void activate();
    void deactivate();
    bool shown() const { return m_inFront && m_visible; }
    // What this screen acknowledged or a screen of this chat showed at the newest end: read,
    // though the stored mark may lag behind.
    std::int64_t readThrough() const;
    void considerAcknowledging();
    void scheduleExpiry();
    core::UtcTime now() const;
    QCoro::Task<void> runNow(bool showProgress);
    QCoro::Task<void> acknowledgeNow(std::int64_t sequence, std::int64_t callId);
    QCoro::Task<void> loadOlderNow();
    // Once the chat was read: its first position, after the older pages the first unread
    // message needs (at most kUnreadPagesAtOpen).
    void placeFirst(bool pagesRead = false);
    bool unreadBelowView() const;
    QCoro::Task<void> loadTowardUnread();
    QCoro::Task<void> changeTimer(std::int64_t seconds);
    QCoro::Task<void> verifyNow(std::string scannable, int method);
    QCoro::Task<void> deleteAlertNow(std::string alertId);
    // The peer's alerts out of the account's.
    void showAlerts(const std::vector<ChatAlert> &alerts);

    core::state::Container &m_container;
    ChatScreenPeer m_peer;
    ChatScreenHost m_host;
    presentation::PictureDecoding m_avatarOpening;
    std::shared_ptr<ChatController> m_controller;
    std::shared_ptr<ChatInbox> m_inbox;
    std::vector<core::state::Subscription> m_watches;
    QMetaObject::Connection m_stateConnection;
    ChatTimelineModel m_timeline;
    ChatScreenSearch m_search;
    QPointer<QObject> m_composer;
    QPointer<QObject> m_actions;
    QPointer<SafetyCodeDialogModel> m_safety;

    bool m_inFront = true;
    bool m_active = true;
    bool m_visible = true;
    bool m_atBottom = true;
    bool m_olderFailed = false;
    bool m_typing = false;
    bool m_acknowledging = false;
    bool m_ackScheduled = false;
    std::int64_t m_acknowledgedSequence = -1;
    std::int64_t m_acknowledgedCallId = 0;
    std::optional<std::int64_t> m_readSequenceAtOpen;
    bool m_unreadPositioned = false;
    bool m_loadingTowardUnread = false;
    // Sent the view to the divider and waiting for it to get there.
    bool m_placing = false;
    // The timeline showed the controller's last state.
    bool m_following = false;
    int m_unreadCount = 0;
    std::set<std::string> m_selection;
    std::optional<std::string> m_highlighted;
    QTimer m_refreshTimer;
    QTimer m_highlightTimer;
    QTimer m_expiryTimer;
    std::optional<core::UtcTime> m_expiryScheduled;
    screen::ViewSummary m_summary;
    // Kept from what each view changed, as the timeline's rows are.
    screen::ViewTally m_tally {m_peer.id};
    QVariantMap m_chat;
};

} // namespace chats
