#pragma once

#include "core/time/utc_time.h"
#include "features/contacts/domain/contact.h"

#include <QString>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace contacts {

// What the home screen reads of a chat's preview.
struct LinePreview
{
    std::optional<QString> text; // the last message
    std::optional<core::UtcTime> time;
    bool own = false;
    // The own last message's state as its bubble names it ("sent", "read" …) and says it;
    // empty for a call entry or a message that has none.
    QString status;
    QString statusLabel;
    std::optional<QString> draft; // none when empty
    bool pinned = false;
    bool muted = false;
    // The last message is a photo; `text` is its caption, empty without one.
    bool photo = false;
};

// The service chat's summary as the home screen places it.
struct ServiceLineSummary
{
    bool visible = false;
    int unreadCount = 0;
    std::optional<QString> latestType;
    std::optional<int> latestVersion;
    std::optional<core::UtcTime> latestTime; // none: no latest event card
};

struct HomeInputs
{
    std::vector<Contact> contacts;
    std::map<QString, LinePreview> previews; // by contact id
    std::map<QString, int> unread; // by contact id
    std::optional<ServiceLineSummary> service;
    QString query;
    bool unreadOnly = false;
};

// The list area's content: the lines in order, or the message view with its texts.
struct HomeList
{
    struct ServiceLine
    {
        bool operator==(const ServiceLine &) const = default;
    };
    using Line = std::variant<Contact, ServiceLine>;
    // notFoundUnread: nothing matches the query with the unread-only filter on.
    enum class Empty { none, noContacts, notFound, notFoundUnread, allRead };

    std::vector<Line> lines;
    Empty empty = Empty::none;
};

namespace home {

constexpr int kWideFrom = 900;
bool isWide(int width);
// The add-contact button's icon-only form.
bool compactAddButton(int width, double textScale);

QString sortName(const QString &title);
std::optional<core::UtcTime> activityTime(const Contact &contact, const LinePreview *preview);
// The list order: pinned first, later activity first, then the sort name and the nickname.
bool before(
    const Contact &a, const LinePreview *previewA, const Contact &b, const LinePreview *previewB);
QString subtitle(const Contact &contact, const LinePreview *preview);
QString serviceSubtitle(const std::optional<ServiceLineSummary> &summary);
bool serviceShown(
    const std::optional<ServiceLineSummary> &summary, bool unreadOnly, const QString &query);
HomeList arrange(const HomeInputs &inputs);

int unreadChats(const HomeInputs &inputs);
QString unreadChip(int unreadChats);
// The known count as is; while unknown, the loaded requests with "+" when more pages exist.
QString requestCount(std::optional<int> known, int loaded, bool morePages);
QString emptyTitle(HomeList::Empty empty);
QString emptyText(HomeList::Empty empty);

} // namespace home

} // namespace contacts
