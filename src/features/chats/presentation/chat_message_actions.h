#pragma once

// What the user does with the messages of an open chat: the action menu of one message with its
// reaction row, reacting, copying, forwarding, saving a photo, deleting, and the selection of
// several messages with its bar and dialogs. Every change goes through the chat's controller;
// contacts, the own name, photos and the clipboard come through the host.

#include "features/chats/domain/chat_models.h"

#include <QObject>
#include <QPointF>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <vector>

namespace chats {

class ChatController;
class ChatService;
struct ChatView;

// A contact that messages can be forwarded to.
struct ForwardTarget
{
    QString id;
    QString nickname;
    QString displayName;
    QString avatarId;
    QString name; // the contact title
};

// The account's photo runtime as the actions use it, valid while that runtime is open.
class ChatActionPhotos
{
public:
    virtual ~ChatActionPhotos() = default;
    virtual bool closed() const = 0;
    // A new sealed copy of a cached photo, pinned for upload; its descriptor.
    virtual QCoro::Task<Json> prepareForward(Json descriptor) = 0;
    // Drops a copy that was prepared but never queued.
    virtual QCoro::Task<void> remove(std::string photoId) = 0;
    // Decrypts and offers the save dialog, asking `wanted` before loading and before the
    // dialog; true when the file was written.
    virtual QCoro::Task<bool> save(Json descriptor, std::function<QCoro::Task<bool>()> wanted) = 0;
};

struct ChatActionsHost
{
    // The account's chat service, once built; throws when none can be.
    std::function<QCoro::Task<std::shared_ptr<ChatService>>()> service;
    // The contacts that can be written to, in list order; throws when the list cannot be read.
    std::function<QCoro::Task<std::vector<ForwardTarget>>()> targets;
    // The own profile's title, or none while no profile is loaded.
    std::function<std::optional<QString>()> ownName;
    // The open photo runtime; throws when there is none.
    std::function<QCoro::Task<std::shared_ptr<ChatActionPhotos>>()> photos;
    std::function<void(const QString &)> copyText;
    std::function<void()> invalidatePreviews;
};

class ChatMessageActions : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by App for the chat screen")

    // Selected ids in chat order (oldest first), only of messages still in the view.
    Q_PROPERTY(QStringList selection READ selection NOTIFY selectionChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
    Q_PROPERTY(int selectionCount READ selectionCount NOTIFY selectionChanged)
    // Sending allowed and nothing paused: reactions, replies, edits and deletion for both.
    Q_PROPERTY(bool writable READ writable NOTIFY viewChanged)
    // The eight reactions, in order.
    Q_PROPERTY(QStringList reactions READ reactions CONSTANT)
    // The open forward dialog's contacts: {id, nickname, displayName, avatarId, name}.
    Q_PROPERTY(QVariantList forwardTargets READ forwardTargets NOTIFY forwardOpened)
    // The open deletion dialog: how many messages, and whether both sides are offered.
    Q_PROPERTY(int deleteCount READ deleteCount NOTIFY deleteOpened)
    Q_PROPERTY(bool deleteForBoth READ deleteForBoth NOTIFY deleteOpened)

public:
    static const QStringList &reactionSet();

    ChatMessageActions(std::shared_ptr<ChatController> controller, std::string peerId,
        QString peerName, ChatActionsHost host, QObject *parent = nullptr);
    ~ChatMessageActions() override;

    QStringList selection() const;
    bool hasSelection() const { return !m_selection.empty(); }
    int selectionCount() const { return static_cast<int>(m_selection.size()); }
    bool writable() const;
    QStringList reactions() const { return reactionSet(); }
    QVariantList forwardTargets() const { return m_targetRows; }
    int deleteCount() const { return static_cast<int>(m_deleting.size()); }
    bool deleteForBoth() const { return m_deleteForBoth; }

    // The menu's rows for a message: {value, label, icon}; empty when it is not in the view.
    Q_INVOKABLE QVariantList actionsFor(const QString &id) const;
    Q_INVOKABLE QString ownReaction(const QString &id) const;
    // Asks the menu to open for the message, at a point of the window when hasPosition.
    Q_INVOKABLE void openActions(const QString &id, QPointF position, bool hasPosition);
    // Runs a value the menu closed with: an action value or "react:" and an emoji.
    Q_INVOKABLE void choose(const QString &id, const QString &value);

    Q_INVOKABLE void react(const QString &id, const QString &emoji);
    Q_INVOKABLE void toggleSelection(const QString &id);
    Q_INVOKABLE void clearSelection();
    Q_INVOKABLE void copySelection();
    Q_INVOKABLE void forwardSelection();
    Q_INVOKABLE void deleteSelection();
    // The forward dialog's answer; cancelForward when it closed without a contact.
    Q_INVOKABLE void forwardTo(const QString &contactId);
    Q_INVOKABLE void cancelForward();
    // The deletion dialog's answer: "hide" or "delete"; cancelDelete when it closed otherwise.
    Q_INVOKABLE void confirmDelete(const QString &choice);
    Q_INVOKABLE void cancelDelete();

    // The whole runs, for callers that wait for the end.
    QCoro::Task<void> reacting(QString id, QString emoji);
    QCoro::Task<void> forwarding(std::vector<LocalMessage> messages);
    QCoro::Task<void> forwardingTo(QString contactId);
    QCoro::Task<void> savingPhoto(QString id);
    QCoro::Task<void> deleting(QString id, bool forBoth);
    QCoro::Task<void> deletingSelection(QString choice);

signals:
    void notice(const QString &text);
    void replyRequested(const QString &id);
    void editRequested(const QString &id);
    void refreshRequested();
    void selectionChanged();
    void viewChanged();
    void actionsOpened(const QString &id, QVariantList actions, QPointF position, bool hasPosition);
    void forwardOpened();
    void deleteOpened();

private:
    const ChatView &view() const;
    std::optional<LocalMessage> visibleMessage(const std::string &id) const;
    std::vector<LocalMessage> selectedMessages() const;
    bool own(const LocalMessage &message) const;
    void pruneSelection();
    void setSelection(std::set<std::string> next);

    std::shared_ptr<ChatController> m_controller;
    std::string m_peerId;
    QString m_peerName;
    ChatActionsHost m_host;
    std::set<std::string> m_selection;
    std::vector<LocalMessage> m_forwarding;
    std::vector<ForwardTarget> m_targets;
    QVariantList m_targetRows;
    std::vector<std::string> m_deleting;
    bool m_deleteForBoth = false;
};

} // namespace chats
