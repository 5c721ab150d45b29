/*
 * Checks how contacts, message previews, unread counts and the service chat become the home list
 * and its short texts. The helpers build contacts and times, and `shown` runs home::arrange and
 * flattens the result into one string, so a table row can state order, filtering and the empty
 * view alike. The first test feeds each case the same previews and varies the other inputs. The
 * second calls the subtitle, count and layout functions directly and pins their boundary values.
 */
#include "features/contacts/presentation/home_rules.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace contacts;

namespace {

// Times are minutes after one fixed moment, so only their distance matters: at(50) is 30 minutes
// later than at(20). The LL suffix keeps the product in 64 bits.
core::UtcTime at(int minute)
{
    return core::UtcTime::fromMilliseconds(1'800'000'000'000 + minute * 60'000LL);
}

// A contact that can't be messaged also gets no consentId, so the two fields never disagree. With
// displayName left out, the nickname takes its place in sorting, as the position of "fedor" among
// the names shows.
Contact contact(const char *id, const char *nickname, std::optional<QString> displayName = {},
    std::optional<int> addedMinute = {}, bool canMessage = true)
{
    Contact c;
    c.id = QString::fromUtf8(id);
    c.nickname = QString::fromUtf8(nickname);
    c.displayName = std::move(displayName);
    c.canMessage = canMessage;
    if (canMessage)
        c.consentId = QStringLiteral("c-") + c.id;
    if (addedMinute)
        c.addedAt = at(*addedMinute);
    return c;
}

// The lines as ids, the service line as "*", or the empty view's title.
QString shown(const HomeInputs &inputs)
{
    const HomeList list = home::arrange(inputs);
    // An empty view yields "title / text" instead of ids, so one expected string covers both kinds
    // of result and a wrong reason for emptiness shows up as well.
    if (list.empty != HomeList::Empty::none)
        return home::emptyTitle(list.empty) + QStringLiteral(" / ") + home::emptyText(list.empty);
    QStringList ids;
    for (const auto &line : list.lines) {
        if (const auto *c = std::get_if<Contact>(&line))
            ids << c->id;
        else
            ids << QStringLiteral("*");
    }
    return ids.join(QLatin1Char(' '));
}

} // namespace

TEST(HomeRules, SortingFiltersAndTheServiceLine)
{
    // Carries the pin but no time or text, so a can lead the list only because it is pinned: by
    // activity alone b would come first.
    LinePreview pinnedQuiet;
    pinnedQuiet.pinned = true;
    LinePreview fresh;
    fresh.time = at(50);
    fresh.text = QStringLiteral("новое");
    // The card's minute 20 lies between b's message at 50 and e's adding at 10, so the service
    // line lands between b and e. The second summary has no card and therefore no time to compare,
    // which puts it straight after the pinned a.
    ServiceLineSummary service {true, 0, QStringLiteral("device.connected"), 1, at(20)};
    ServiceLineSummary unreadService {true, 2, std::nullopt, std::nullopt, std::nullopt};

    // a: pinned, no messages; b: a new message; c, d: no activity, "Ёжик" sorts as "ежик";
    // e: added at minute 10; f: no consent, unread ignored.
    const std::vector<Contact> everyone {contact("a", "anna"), contact("b", "boris"),
        contact("c", "zoya", QStringLiteral("  Ёжик ")),
        contact("d", "yana", QStringLiteral("Жора")), contact("e", "egor", {}, 10),
        contact("f", "fedor", {}, {}, false)};

    struct Case
    {
        const char *why;
        std::vector<Contact> contacts;
        std::optional<ServiceLineSummary> service;
        // Spaces around the query and its case don't matter: "  ёЖ " still finds "Ёжик". A leading
        // @ switches to nicknames, so "@yan" finds d although its title is "Жора"; a bare @ must
        // not match everyone.
        QString query;
        bool unreadOnly;
        // Keyed by contact id. With b at 3 and f at 5 only b passes the unread filter, because f
        // can't be messaged.
        std::map<QString, int> unread;
        QString expected;
    } cases[] = {
        {"pinned first, then activity, then sort names with ё as е", everyone, {}, "", false, {},
            "a b e f c d"},
        {"service line before the first unpinned contact not newer than its card", everyone,
            service, "", false, {}, "a b * e f c d"},
        {"service line without a card goes after the pinned ones", everyone, unreadService, "",
            false, {}, "a * b e f c d"},
        {"title search, trimmed and lower-cased", everyone, {}, "  ёЖ ", false, {}, "c"},
        {"an at sign finds the nickname", everyone, {}, "@yan", false, {}, "d"},
        {"the at sign alone matches no nickname", everyone, {}, "@", false, {},
            "Контакты не найдены / Попробуйте другое имя или ник."},
        {"a query part of the service chat's name shows it", everyone, service, "служебный", false,
            {}, "*"},
        {"unread only: messageable contacts with unread messages", everyone, {}, "", true,
            {{"b", 3}, {"f", 5}}, "b"},
        {"unread only with nothing unread", everyone, service, "", true, {},
            "Всё прочитано / Переключитесь на «Все», чтобы увидеть остальные диалоги."},
        {"unread only with a query", everyone, {}, "борис", true, {},
            "Контакты не найдены / Переключитесь на «Все», чтобы увидеть остальные диалоги."},
        {"no contacts", {}, {}, "", false, {},
            "Контактов пока нет / Найдите пользователя по нику и отправьте запрос."},
        {"no contacts but the service chat", {}, service, "", false, {}, "*"},
        {"unread service chat under the unread filter", everyone, unreadService, "", true, {}, "*"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        HomeInputs inputs;
        inputs.contacts = c.contacts;
        // f gets the same preview as b, at minute 50, yet is expected after e at minute 10:
        // without consent its message time must not lift it.
        inputs.previews = {{QStringLiteral("a"), pinnedQuiet}, {QStringLiteral("b"), fresh},
            {QStringLiteral("f"), fresh}};
        inputs.unread = c.unread;
        inputs.service = c.service;
        inputs.query = c.query;
        inputs.unreadOnly = c.unreadOnly;
        EXPECT_EQ(shown(inputs).toStdString(), c.expected.toStdString());
    }
}

TEST(HomeRules, LinesChipsCountsAndLayout)
{
    const Contact open = contact("a", "anna");
    const Contact closed = contact("f", "fedor", {}, {}, false);
    LinePreview mine;
    // The line break must come out as a space, since the subtitle is a single line; the draft
    // below checks the same.
    mine.text = QStringLiteral("до\nвстречи");
    mine.own = true;
    LinePreview drafted = mine;
    drafted.draft = QStringLiteral("черно\nвик");
    // The preview is passed but must not show: a contact without consent gets its nickname and the
    // request notice instead.
    EXPECT_EQ(home::subtitle(closed, &mine), QStringLiteral("@fedor · Требуется запрос"));
    // The preview is the user's own message and has a draft too; the draft wins and the "Вы:"
    // prefix goes.
    EXPECT_EQ(home::subtitle(open, &drafted), QStringLiteral("Черновик: черно вик"));
    EXPECT_EQ(home::subtitle(open, &mine), QStringLiteral("Вы: до встречи"));
    EXPECT_EQ(home::subtitle(open, nullptr), QStringLiteral("@anna"));

    // A photo is marked whatever its caption; a draft still comes first.
    const struct
    {
        const char *why;
        QString text;
        bool own;
        std::optional<QString> draft;
        QString expected;
    } photos[] = {
        {"caption", QStringLiteral("закат\nу моря"), false, {}, QStringLiteral("📷 закат у моря")},
        {"no caption", QString(), false, {}, QStringLiteral("📷 Фотография")},
        {"own", QString(), true, {}, QStringLiteral("Вы: 📷 Фотография")},
        {"draft", QStringLiteral("закат"), true, QStringLiteral("ещё"),
            QStringLiteral("Черновик: ещё")},
    };
    for (const auto &c : photos) {
        SCOPED_TRACE(c.why);
        LinePreview photo;
        photo.text = c.text;
        photo.own = c.own;
        photo.draft = c.draft;
        photo.photo = true;
        EXPECT_EQ(home::subtitle(open, &photo), c.expected);
    }

    HomeInputs inputs;
    inputs.contacts = {open, closed};
    // f's 4 unread messages are left out because it can't be messaged, so the chip says 1; the
    // service chat's unread message then raises the count to 2.
    inputs.unread = {{QStringLiteral("a"), 1}, {QStringLiteral("f"), 4}};
    EXPECT_EQ(home::unreadChip(home::unreadChats(inputs)), QStringLiteral("Непрочитанные · 1"));
    inputs.service = ServiceLineSummary {true, 1, {}, {}, {}};
    EXPECT_EQ(home::unreadChats(inputs), 2);
    EXPECT_EQ(home::unreadChip(0), QStringLiteral("Непрочитанные"));

    // A known total is shown as it is, even beside 50 and true. Without one the second number is
    // shown, with a plus only when the flag is true: 50 gives "50+", 2 with false gives "2".
    EXPECT_EQ(home::requestCount(3, 50, true), QStringLiteral("3"));
    EXPECT_EQ(home::requestCount(std::nullopt, 50, true), QStringLiteral("50+"));
    EXPECT_EQ(home::requestCount(std::nullopt, 2, false), QStringLiteral("2"));

    // The limit itself counts as wide: 900 passes, 899 doesn't.
    EXPECT_TRUE(home::isWide(900));
    EXPECT_FALSE(home::isWide(899));
    // Either condition is enough: a width below 500, or a second argument as large as 1.5 even at
    // width 1400.
    EXPECT_TRUE(home::compactAddButton(499, 1.0));
    EXPECT_FALSE(home::compactAddButton(500, 1.0));
    EXPECT_TRUE(home::compactAddButton(1400, 1.5));

    // The event's own text is used at version 1 only. The same event at version 2 falls back to
    // the general line, and no summary at all gives a third text.
    ServiceLineSummary card {true, 0, QStringLiteral("device.pin-locked"), 1, at(1)};
    EXPECT_EQ(
        home::serviceSubtitle(card), QStringLiteral("Устройство заблокировано после ошибок PIN"));
    card.latestVersion = 2;
    EXPECT_EQ(home::serviceSubtitle(card), QStringLiteral("Служебное событие Vesk"));
    EXPECT_EQ(home::serviceSubtitle(std::nullopt), QStringLiteral("События безопасности"));
}
