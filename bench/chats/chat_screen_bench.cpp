// Benchmark of the chat screen's work after one new message, at 100, 10,000 and 100,000 loaded
// messages, in one run: the timeline model and the screen's tallies as the screen drives them
// (a new view whose change names the one message that came, as the vault records it), the floor
// (laying out one page of 100 messages, what a chat costs whose view holds only its newest page,
// whatever its size), "before" (the same new view told apart from the last one by identity: one
// comparison per loaded message), and the full rebuild the screen once did (the view copied, the
// whole timeline built again, every row signalled as changed, and the passes over the whole view
// for the unread count, the next expiry, the marks and paused messages). The controller's own
// copy of the view is outside all of them. Each screen runs its own stretch of new messages with
// the floor interleaved, each ratio against the floor of its own stretch. Prints the medians, the
// ratios to the floor, and whether ours stayed flat across the sizes. Not a test.
#include "features/chats/presentation/chat_screen_rules.h"
#include "features/chats/presentation/chat_timeline_model.h"

#include <QCoreApplication>
#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <span>

using namespace chats;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPeer = "22222222-2222-4222-8222-222222222222";
const std::string kMe = "11111111-1111-4111-8111-111111111111";

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An ordinary message as the vault keeps it; a minute apart, senders taking turns in runs.
LocalMessage messageAt(std::int64_t i)
{
    const auto time = QDateTime::fromSecsSinceEpoch(1'700'000'000 + i * 60, Qt::UTC);
    const bool mine = (i / 3) % 2 == 1;
    Json map {{"id", "m-" + std::to_string(i)}, {"sender", mine ? kMe : kPeer},
        {"text", "Сообщение номер " + std::to_string(i) + ", чтобы было что показать"},
        {"time", time.toString(Qt::ISODateWithMs).toStdString()}, {"sequence", i + 1}};
    if (i % 17 == 0)
        map["reactions"] = Json {{kMe, "👍"}};
    if (i % 23 == 0 && i > 0)
        map["replyTo"] = "m-" + std::to_string(i - 1);
    return LocalMessage(std::move(map));
}

// The per-event passes of the screen over the view besides the timeline: the unread count and
// the summary (marks, next expiry, paused messages).
int screenPasses(const ChatView &view)
{
    int sink = screen::unreadCount(view, kPeer, -1, view.readSequence);
    const auto summary = screen::summarize(view);
    sink += summary.nextExpiry ? 1 : 0;
    sink += static_cast<int>(summary.marks.sequence & 1);
    sink += summary.hasPaused ? 1 : 0;
    return sink;
}

// The list model as it was: a new list replaced the old by what its ends shared, and every row
// was signalled as changed.
class FullRebuildModel : public QAbstractListModel
{
public:
    int rowCount(const QModelIndex & = {}) const override
    {
        return static_cast<int>(m_items.size());
    }
    QVariant data(const QModelIndex &, int) const override { return {}; }

    void setTimeline(std::vector<TimelineItem> items, ChatTimelineModel::Inputs inputs)
    {
        m_inputs = std::move(inputs);
        const std::size_t oldCount = m_items.size();
        const std::size_t newCount = items.size();
        std::size_t head = 0;
        while (head < oldCount && head < newCount && keyOf(m_items[head]) == keyOf(items[head]))
            ++head;
        std::size_t tail = 0;
        while (tail < oldCount - head && tail < newCount - head
            && keyOf(m_items[oldCount - 1 - tail]) == keyOf(items[newCount - 1 - tail]))
            ++tail;
        if (oldCount - tail > head) {
            beginRemoveRows({}, static_cast<int>(head), static_cast<int>(oldCount - tail - 1));
            m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(head),
                m_items.begin() + static_cast<std::ptrdiff_t>(oldCount - tail));
            endRemoveRows();
        }
        if (newCount - tail > head) {
            beginInsertRows({}, static_cast<int>(head), static_cast<int>(newCount - tail - 1));
            m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(head),
                items.begin() + static_cast<std::ptrdiff_t>(head),
                items.begin() + static_cast<std::ptrdiff_t>(newCount - tail));
            endInsertRows();
        }
        m_items = std::move(items);
        if (!m_items.empty())
            emit dataChanged(index(0), index(static_cast<int>(m_items.size()) - 1));
    }

private:
    static std::string keyOf(const TimelineItem &item)
    {
        if (const auto *e = std::get_if<MessageEntry>(&item))
            return "m:" + e->message.id();
        if (const auto *n = std::get_if<TimelineNotice>(&item))
            return "n:" + n->message.id();
        if (const auto *d = std::get_if<DayDivider>(&item))
            return "d:" + d->date.toString(Qt::ISODate).toStdString();
        if (std::holds_alternative<UnreadDivider>(item))
            return "u";
        return "e:" + std::get<EmergencyEntry>(item).alert.id;
    }

    std::vector<TimelineItem> m_items;
    ChatTimelineModel::Inputs m_inputs;
};

// What the screen's rebuild did on every change of the controller's state.
int fullRebuild(FullRebuildModel &model, const ChatView &current, std::vector<LocalMessage> &search)
{
    const ChatView view = current;
    std::vector<LocalMessage> shown;
    for (const auto &m : view.messages) {
        if (screen::isShown(m))
            shown.push_back(m);
    }
    search = shown;
    ChatTimelineModel::Inputs in;
    in.peerId = kPeer;
    in.statusOf
        = [view](const LocalMessage &m) -> std::optional<MessageStatus> { return view.status(m); };
    in.quoteOf = [view](const LocalMessage &) -> std::optional<std::pair<QString, QString>> {
        return std::nullopt;
    };
    in.quoteTappable = [view](const LocalMessage &) { return false; };
    model.setTimeline(buildTimeline(shown, {}, kPeer, view.readSequence), std::move(in));
    std::set<std::string> photos;
    for (const auto &m : shown) {
        if (m.photoId())
            photos.insert(m.id());
    }
    return screenPasses(view) + static_cast<int>(photos.size());
}

int incremental(ChatTimelineModel &model, screen::ViewTally &tally, const ChatView &view,
    const ViewChanges &named)
{
    // Not reading, as the reference had it: the same rows, the unread divider included.
    const auto changes = model.showView(view, named, view.readSequence, false);
    tally.apply(changes.left,
        std::span(view.messages).subspan(changes.cameFrom, changes.cameTo - changes.cameFrom));
    const auto summary = tally.summary();
    int sink = tally.unreadCount(-1, view.readSequence) + (summary.nextExpiry ? 1 : 0)
        + static_cast<int>(summary.marks.sequence & 1) + (summary.hasPaused ? 1 : 0);
    return sink + static_cast<int>(changes.photosGone.size());
}

// The screen as it was before changes were named: the new view told apart from the last by the
// identity of each loaded message, the tallies kept from what that found.
int asBefore(ChatTimelineModel &model, screen::ViewTally &tally, const ChatView &view)
{
    const auto changes = model.showView(view, view.readSequence, false);
    tally.apply(changes.left,
        std::span(view.messages).subspan(changes.cameFrom, changes.cameTo - changes.cameFrom));
    const auto summary = tally.summary();
    return tally.unreadCount(-1, view.readSequence) + (summary.nextExpiry ? 1 : 0)
        + static_cast<int>(changes.photosGone.size());
}

// One page laid out from nothing: the newest 100 messages built into rows and inserted.
int floorPage(const ChatView &view)
{
    constexpr std::size_t kPage = 100;
    std::vector<LocalMessage> page(
        view.messages.end() - static_cast<std::ptrdiff_t>(std::min(kPage, view.messages.size())),
        view.messages.end());
    ChatView small;
    small.messages = std::move(page);
    small.readSequence = view.readSequence;
    ChatTimelineModel model;
    ChatTimelineModel::Inputs in;
    in.peerId = kPeer;
    model.setInputs(in);
    model.showView(small, small.readSequence, false);
    return model.rowCount() + screenPasses(small);
}

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::printf("chat screen after one new message (median ms; ours = the named change, floor = "
                "one page laid out, before = told apart by identity, reference = full rebuild)\n");
    std::printf("%10s %10s %10s %8s %10s %9s %12s %10s\n", "loaded", "ours", "floor", "ours/fl",
        "before", "bef/fl", "reference", "ref/fl");
    int sink = 0;
    std::vector<double> oursBySize;
    std::vector<double> beforeBySize;
    for (const std::int64_t size : {100, 10'000, 100'000}) {
        ChatView view;
        view.messages.reserve(static_cast<std::size_t>(size) + 64);
        for (std::int64_t i = 0; i < size; ++i)
            view.messages.push_back(messageAt(i));
        view.readSequence = size;
        view.delivered = size;
        view.read = size;

        ChatTimelineModel ours;
        ChatTimelineModel::Inputs in;
        in.peerId = kPeer;
        ours.setInputs(in);
        screen::ViewTally tally(kPeer);
        incremental(ours, tally, view, {});
        ChatTimelineModel before;
        before.setInputs(in);
        screen::ViewTally beforeTally(kPeer);
        asBefore(before, beforeTally, view);
        FullRebuildModel reference;
        std::vector<LocalMessage> search;
        fullRebuild(reference, view, search);

        // Each screen interleaved with the floor, one message at a time, in its own stretch: the
        // reference's passes over the whole view would leave every cache cold for the next one.
        // Each model catches up on what the others' stretches added before its own starts.
        const int runs = 101;
        const int referenceRuns = size >= 100'000 ? 5 : 21;
        std::vector<double> oursMs;
        std::vector<double> floorMs;
        std::vector<double> beforeMs;
        std::vector<double> beforeFloorMs;
        std::vector<double> referenceMs;
        std::vector<double> referenceFloorMs;
        std::int64_t next = size;
        auto stretch = [&](int count, const std::function<void()> &screen,
                           std::vector<double> &screenMs, std::vector<double> &floors) {
            for (int run = 0; run < count; ++run) {
                view.messages.push_back(messageAt(next++));
                auto start = Clock::now();
                screen();
                screenMs.push_back(millisSince(start));
                start = Clock::now();
                sink += floorPage(view);
                floors.push_back(millisSince(start));
            }
        };
        stretch(
            runs,
            [&] {
                sink
                    += incremental(ours, tally, view, ViewChanges::of({view.messages.back().id()}));
            },
            oursMs, floorMs);
        asBefore(before, beforeTally, view);
        stretch(
            runs, [&] { sink += asBefore(before, beforeTally, view); }, beforeMs, beforeFloorMs);
        fullRebuild(reference, view, search);
        stretch(
            referenceRuns, [&] { sink += fullRebuild(reference, view, search); }, referenceMs,
            referenceFloorMs);
        // All three show the same rows in the end.
        incremental(ours, tally, view, {});
        asBefore(before, beforeTally, view);
        if (ours.rowCount() != reference.rowCount() || before.rowCount() != ours.rowCount()) {
            std::fprintf(stderr, "row counts differ: %d, %d against %d\n", ours.rowCount(),
                before.rowCount(), reference.rowCount());
            return 1;
        }
        const double a = median(oursMs);
        const double f = median(floorMs);
        const double o = median(beforeMs) / median(beforeFloorMs);
        const double b = median(referenceMs) / median(referenceFloorMs);
        std::printf("%10lld %10.3f %10.3f %7.2fx %10.3f %8.2fx %12.3f %9.1fx\n",
            static_cast<long long>(size), a, f, a / f, median(beforeMs), o, median(referenceMs), b);
        std::fflush(stdout);
        oursBySize.push_back(a / f);
        beforeBySize.push_back(o);
    }
    // Constant in the chat's size: the ratio to the floor stays where it was at 100 messages.
    std::printf("ours/floor at 100,000 against 100: %.2fx (before: %.2fx)\n",
        oursBySize.back() / oursBySize.front(), beforeBySize.back() / beforeBySize.front());
    return sink == -1 ? 1 : 0;
}
