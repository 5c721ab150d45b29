#pragma once

// The home screen's state: the contact list arranged by the home rules with the service chat
// line, the query and the unread filter, the selection of the wide layout, the request count and
// the actions of a line. What belongs to other areas (chat previews, unread counts, typing, the
// service chat summary, calls, chat preferences, contact requests) comes in through setters and
// the requests port, fed by whoever composes the screen.

#include "core/state/container.h"
#include "features/contacts/presentation/home_line_model.h"
#include "features/contacts/presentation/home_rules.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <qcoro/qcorotask.h>
#include <set>

namespace contacts {

class ContactActions;
class ContactList;
class RequestsPort;

class ContactsScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root controller")
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(bool unreadOnly READ unreadOnly WRITE setUnreadOnly NOTIFY changed)
    // The contact list: loading, failed (with errorText) or loaded.
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    // Loading with nothing to show meanwhile: a reload (after every inbox check) keeps the last
    // list on screen instead of emptying the home for a spinner.
    Q_PROPERTY(bool waiting READ waiting NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // One row per line, its role "line" a map {kind: "contact"|"service", id, title, nickname,
    // displayName, avatarId, canMessage, typing, subtitlePrefix, subtitle, time, status, unread,
    // pinned, muted, busy, selected}.
    Q_PROPERTY(contacts::HomeLineModel *rows READ rows CONSTANT)
    // "", "noContacts", "notFound", "notFoundUnread" or "allRead", with its texts.
    Q_PROPERTY(QString empty READ empty NOTIFY changed)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QString unreadChip READ unreadChip NOTIFY changed)
    // The incoming request count as text; "0" hides the requests line.
    Q_PROPERTY(QString requestCount READ requestCount NOTIFY changed)
    Q_PROPERTY(QString selectedId READ selectedId NOTIFY changed)
    Q_PROPERTY(bool serviceSelected READ serviceSelected NOTIFY changed)
    Q_PROPERTY(bool groupCallEnabled READ groupCallEnabled NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)

public:
    static constexpr const char *kPrefsFailed = "Не удалось сохранить настройку чата.";

    // Sets a chat's preferences: muted and pinned, none for unchanged.
    using ChatPrefs = std::function<QCoro::Task<void>(
        QString contactId, std::optional<bool> muted, std::optional<bool> pinned)>;

    ContactsScreenModel(
        core::state::Container &container, RequestsPort *requests, QObject *parent = nullptr);
    ~ContactsScreenModel() override;

    // Inputs from other areas.
    void setPreviews(std::map<QString, LinePreview> previews);
    void setUnread(std::map<QString, int> unread);
    void setTyping(std::set<QString> typing);
    void setService(std::optional<ServiceLineSummary> summary);
    void setIncomingCount(std::optional<int> count);
    void setCallExists(bool exists);
    void setChatPrefs(ChatPrefs prefs) { m_chatPrefs = std::move(prefs); }

    QString query() const { return m_query; }
    void setQuery(const QString &query);
    bool unreadOnly() const { return m_unreadOnly; }
    void setUnreadOnly(bool on);
    bool loading() const;
    bool waiting() const { return loading() && !m_shown; }
    QString errorText() const;
    HomeLineModel *rows() { return &m_rows; }
    const QVariantList &lines() const { return m_rows.lines(); }
    QString empty() const;
    QString emptyTitle() const { return home::emptyTitle(m_empty); }
    QString emptyText() const { return home::emptyText(m_empty); }
    QString unreadChip() const;
    QString requestCount() const;
    QString selectedId() const { return m_selectedId; }
    bool serviceSelected() const { return m_serviceSelected; }
    bool groupCallEnabled() const;
    bool refreshing() const { return m_refreshing; }

    Q_INVOKABLE static bool wide(int width) { return home::isWide(width); }
    Q_INVOKABLE static bool compactAdd(int width, double textScale)
    {
        return home::compactAddButton(width, textScale);
    }
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void select(const QString &contactId);
    Q_INVOKABLE void selectService();
    // The line's data by id ({} when it is gone), for the pages a line opens.
    Q_INVOKABLE QVariantMap contact(const QString &contactId) const;
    // Entries {value, text} of the actions menu; empty while the contact is busy.
    Q_INVOKABLE QVariantList menuEntries(const QString &contactId) const;
    Q_INVOKABLE void perform(const QString &contactId, const QString &value);
    // The user search page closed.
    Q_INVOKABLE void reloadContacts();

signals:
    void changed();
    // A message to show as a notice; duration in milliseconds, 0 for the default.
    void notice(const QString &text, int duration);
    void sendRequestAsked(const QVariantMap &peer);

private:
    void watchList();
    void rebuild();
    bool busy(const QString &contactId) const;
    const Contact *find(const QString &contactId) const;
    QCoro::Task<void> refreshNow();
    QCoro::Task<void> removeNow(QString contactId);
    QCoro::Task<void> blockNow(QString contactId);
    QCoro::Task<void> prefsNow(QString contactId, QString value);

    core::state::Container &m_container;
    QPointer<RequestsPort> m_requests;
    core::state::Subscription m_listWatch;
    core::state::Subscription m_actionsWatch;
    std::shared_ptr<ContactList> m_list;
    std::shared_ptr<ContactActions> m_actions;
    QMetaObject::Connection m_listConnection;
    QMetaObject::Connection m_actionsConnection;

    // The last list loaded, of the account it was loaded for.
    std::optional<std::vector<Contact>> m_shown;
    std::string m_shownAccount;
    HomeInputs m_inputs;
    std::set<QString> m_typing;
    std::optional<int> m_incomingCount;
    bool m_callExists = false;
    ChatPrefs m_chatPrefs;

    QString m_query;
    bool m_unreadOnly = false;
    QString m_selectedId;
    bool m_serviceSelected = false;
    bool m_refreshing = false;
    bool m_refreshWaitsRequests = false;
    HomeLineModel m_rows;
    HomeList::Empty m_empty = HomeList::Empty::none;
};

} // namespace contacts
