/*
 * Turns chat data into what is drawn: reaction chips, marked-up message text, the preview card's
 * address, the unread badge and the status words. Apart from constant tables nothing is kept
 * between calls. Text takes two steps: textPieces() cuts it at link and match borders, then
 * richText() joins the pieces into HTML. The reaction functions hang on reactionSet(), whose order
 * decides the order of the groups and whose positions select the keys.
 */
#include "features/chats/presentation/message_bubble.h"

#include "features/chats/application/link_previews.h"

#include <algorithm>
#include <array>
#include <set>

namespace chats {

const std::vector<QString> &reactionSet()
{
    // Positions matter: reactionKey() pairs entry i with key i, so adding, removing or moving an
    // emoji here needs the same change there.
    static const std::vector<QString> set {QStringLiteral("👍"), QStringLiteral("❤️"),
        QStringLiteral("😂"), QStringLiteral("😮"), QStringLiteral("😢"), QStringLiteral("🙏"),
        QStringLiteral("👎"), QStringLiteral("🔥")};
    return set;
}

// Counts by emoji first and then walks reactionSet(), so the groups come out in chip order, an
// emoji outside the set is dropped and an unused one gets no group. If the peer and the own
// account both chose 👍, the result is one group with count 2 and mine set.
std::vector<ReactionGroup> reactionGroups(
    const std::map<std::string, std::string> &reactions, const std::string &peerId)
{
    std::map<QString, ReactionGroup> byEmoji;
    for (const auto &[user, emoji] : reactions) {
        // A first use creates the group with count 0 and mine false; its emoji is filled in only
        // on the copy made below.
        auto &group = byEmoji[QString::fromStdString(emoji)];
        group.count += 1;
        group.mine = group.mine || user != peerId;
    }
    std::vector<ReactionGroup> groups;
    for (const auto &emoji : reactionSet()) {
        const auto it = byEmoji.find(emoji);
        if (it == byEmoji.end())
            continue;
        ReactionGroup group = it->second;
        group.emoji = emoji;
        groups.push_back(group);
    }
    return groups;
}

// The number appears from two on: one 👍 gives "👍", three give "👍 3".
QString reactionLabel(const ReactionGroup &group)
{
    return group.count == 1 ? group.emoji
                            : group.emoji + QLatin1Char(' ') + QString::number(group.count);
}

QString reactionKey(const QString &emoji)
{
    static const std::array<const char *, 8> keys {
        "thumbsUp", "heart", "laugh", "wow", "sad", "pray", "thumbsDown", "fire"};
    const auto &set = reactionSet();
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (set[i] == emoji)
            return QString::fromLatin1(keys[i]);
    }
    return {};
}

// Collects half-open ranges for links and matches, cuts the text at all their borders and tests
// each stretch against them. For "ab cd ab" without links and the query "ab", the matches are 0-2
// and 6-8, the cuts 0, 2, 6, 8, and the pieces "ab", " cd ", "ab", the outer two highlighted.
std::vector<TextPiece> textPieces(const QString &text, const QString &query)
{
    const auto links = findLinks(text);
    std::vector<std::pair<qsizetype, qsizetype>> matches;
    const QString lowered = text.toLower();
    // Offsets found in the lowered text are applied to the original, which needs equal lengths. An
    // empty query would match at `from` without moving it on, and the loop would not end.
    if (!query.isEmpty() && lowered.size() == text.size()) {
        qsizetype from = 0;
        while (true) {
            const qsizetype at = lowered.indexOf(query, from);
            if (at < 0)
                break;
            matches.emplace_back(at, at + query.size());
            // Going on after the whole match keeps matches apart: "aa" in "aaaa" gives 0-2 and
            // 2-4, not 1-3.
            from = at + query.size();
        }
    }
    if (links.empty() && matches.empty())
        return {TextPiece {text, std::nullopt, false}};

    // The set sorts the borders and merges equal ones, so no piece between two cuts is empty.
    std::set<qsizetype> cuts {0, text.size()};
    for (const auto &link : links) {
        cuts.insert(link.start);
        cuts.insert(link.end);
    }
    for (const auto &[start, end] : matches) {
        cuts.insert(start);
        cuts.insert(end);
    }
    std::vector<TextPiece> pieces;
    for (auto it = cuts.begin(); std::next(it) != cuts.end(); ++it) {
        const qsizetype start = *it;
        const qsizetype end = *std::next(it);
        TextPiece piece {text.mid(start, end - start), std::nullopt, false};
        for (const auto &link : links) {
            // No border lies inside a piece, so it is either wholly within a link or wholly
            // outside; the same holds for matches.
            if (link.start <= start && end <= link.end) {
                piece.link = link.url;
                break;
            }
        }
        piece.highlighted = std::any_of(matches.begin(), matches.end(),
            [&](const auto &m) { return m.first <= start && end <= m.second; });
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

QString richText(const std::vector<TextPiece> &pieces, const TextColours &colours)
{
    QString html;
    for (const auto &piece : pieces) {
        // Escaping must come before the tags are added, or the <br> and span markup would itself
        // be shown as text.
        QString body = piece.text.toHtmlEscaped();
        body.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
        if (piece.highlighted)
            body = QStringLiteral("<span style=\"background-color:%1\">%2</span>")
                       .arg(colours.highlight, body);
        if (piece.link) {
            // On the highlight background a link takes the normal text colour; the underline still
            // marks it as a link.
            const QString colour = piece.highlighted ? colours.text : colours.link;
            body = QStringLiteral(
                "<a href=\"%1\" style=\"color:%2; text-decoration:underline\">%3</a>")
                       .arg(piece.link->toHtmlEscaped(), colour, body);
        }
        html += body;
    }
    // Rich text folds runs of white space and drops leading spaces; the text is drawn as typed.
    return QStringLiteral("<span style=\"white-space:pre-wrap\">") + html
        + QStringLiteral("</span>");
}

std::optional<QUrl> openablePreviewUrl(const QString &url)
{
    // Strict parsing refuses a malformed address instead of repairing it; an address without a
    // host, such as "https:", is refused as well.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return std::nullopt;
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    return parsed;
}

QString previewCardHost(const QString &url)
{
    // The encoded form: a look-alike name shows as the name the browser will really reach.
    if (const auto parsed = openablePreviewUrl(url))
        return parsed->host(QUrl::FullyEncoded);
    return url;
}

// 99 gives "99" and 100 gives "99+"; a negative count is treated like zero.
QString unreadBadgeText(int count)
{
    if (count <= 0)
        return {};
    return count > 99 ? QStringLiteral("99+") : QString::number(count);
}

QString statusLabel(MessageStatus status)
{
    switch (status) {
    case MessageStatus::Paused:
        return QStringLiteral("Отправка остановлена");
    case MessageStatus::Pending:
        return QStringLiteral("Ожидает отправки");
    case MessageStatus::Sent:
        return QStringLiteral("Отправлено");
    case MessageStatus::Delivered:
        return QStringLiteral("Доставлено");
    case MessageStatus::Read:
        return QStringLiteral("Прочитано");
    }
    // Reached only by a value that has no case above.
    return {};
}

// Fixed Latin names for the same states as statusLabel(), independent of the wording shown to the
// user.
QString statusName(MessageStatus status)
{
    switch (status) {
    case MessageStatus::Paused:
        return QStringLiteral("paused");
    case MessageStatus::Pending:
        return QStringLiteral("pending");
    case MessageStatus::Sent:
        return QStringLiteral("sent");
    case MessageStatus::Delivered:
        return QStringLiteral("delivered");
    case MessageStatus::Read:
        return QStringLiteral("read");
    }
    return {};
}

} // namespace chats
