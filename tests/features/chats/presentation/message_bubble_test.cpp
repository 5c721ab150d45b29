/*
 * Checks the pieces a message bubble is drawn from: reaction groups, text cut into links and
 * search matches, the rich text built from those pieces, the link preview card and the unread
 * badge. Text flows from textPieces into richText, so the cutting is tested first on its own
 * through describe, and the later tests then look at the markup and at what a QTextDocument makes
 * of it.
 */
#include "features/chats/presentation/message_bubble.h"

#include <QTextDocument>
#include <gtest/gtest.h>

using namespace chats;

namespace {

// Prints a piece as its text, then "->" and the target for a link, then "*" for a match, all in
// brackets, so the cut points are visible in the expected string.
std::string describe(const std::vector<TextPiece> &pieces)
{
    std::string out;
    for (const auto &p : pieces) {
        out += '(' + p.text.toStdString();
        if (p.link)
            out += " ->" + p.link->toStdString();
        if (p.highlighted)
            out += " *";
        out += ')';
    }
    return out;
}

} // namespace

TEST(MessageBubbleTest, GroupsReactionsInTheFixedOrder)
{
    // The peer and two others chose the same thumb, giving a count of 3. The clown from peer2 is
    // in no expected group, so a reaction outside the fixed set is dropped.
    const std::map<std::string, std::string> reactions {
        {"peer", "👍"}, {"u1", "👍"}, {"u2", "👍"}, {"u3", "🔥"}, {"peer2", "🤡"}, {"u4", "❤️"}};
    const auto groups = reactionGroups(reactions, "peer");
    // Stops the test here on a wrong size, since the lines below index into the vector.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0], (ReactionGroup {QStringLiteral("👍"), 3, true}));
    // The heart comes before the fire although both have one vote and u3 precedes u4 in the map,
    // so neither count nor map order decides.
    EXPECT_EQ(groups[1], (ReactionGroup {QStringLiteral("❤️"), 1, true}));
    EXPECT_EQ(groups[2], (ReactionGroup {QStringLiteral("🔥"), 1, true}));
    EXPECT_EQ(reactionLabel(groups[0]), QStringLiteral("👍 3"));
    // A single reaction is labelled without its number.
    EXPECT_EQ(reactionLabel(groups[1]), QStringLiteral("❤️"));

    const auto peerOnly = reactionGroups({{"peer", "😂"}}, "peer");
    ASSERT_EQ(peerOnly.size(), 1u);
    // A group is mine as soon as somebody other than the given peer is in it; here the peer is
    // alone.
    EXPECT_FALSE(peerOnly[0].mine);
}

TEST(MessageBubbleTest, CutsTextIntoLinksAndMatches)
{
    struct Case
    {
        const char *text;
        const char *query;
        std::string expected;
    };
    // Matches do not overlap and neighbours stay separate, so "aaaa" gives two pieces. A match
    // inside a link cuts it into three, and each part keeps the full address as its target.
    // Matching ignores case but the piece keeps the typed letters.
    const std::vector<Case> cases {
        {"просто текст", "", "(просто текст)"},
        {"aaaa", "aa", "(aa *)(aa *)"},
        {"see https://a.example/x now", "a.ex",
            "(see )(https:// ->https://a.example/x)(a.ex ->https://a.example/x *)"
            "(ample/x ->https://a.example/x)( now)"},
        // "İ" lower-cases to two code units: nothing is highlighted.
        {"İstanbul и стамбул", "стамбул", "(İstanbul и стамбул)"},
        {"Привет, привет", "привет", "(Привет *)(, )(привет *)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(
            describe(textPieces(QString::fromUtf8(c.text), QString::fromUtf8(c.query))), c.expected)
            << c.text;
}

TEST(MessageBubbleTest, RichTextEscapesTheMessage)
{
    const auto html
        = richText(textPieces(QStringLiteral("<b>x</b> & https://a.example/?a=1&b=<2>"), QString()),
            {"#000", "#00f", "#ff0"});
    EXPECT_FALSE(html.contains("<b>"));
    EXPECT_TRUE(html.contains("&lt;b&gt;x&lt;/b&gt; &amp; "));
    // The ampersand is escaped inside the href as well. The check ends at "b=", so it does not fix
    // where the link stops before the "<2>".
    EXPECT_TRUE(html.contains("<a href=\"https://a.example/?a=1&amp;b="));
    EXPECT_FALSE(html.contains("<2>"));
}

// The bubble draws the text as rich text, which on its own folds runs of spaces into one and drops
// the leading ones: a message must read as it was typed.
TEST(MessageBubbleTest, RichTextKeepsTheSpacesAsTyped)
{
    struct Case
    {
        const char *text;
        const char *query;
    };
    const std::vector<Case> cases {
        {"a    b", ""},
        {"    indented\n        twice  ", ""},
        {"col1\tcol2", ""},
        {"see  https://a.example/x   now", ""},
        {"find  me   here", "me"},
    };
    for (const auto &c : cases) {
        const QString text = QString::fromUtf8(c.text);
        // Parsing the markup and reading the plain text back tests what is displayed, whichever
        // way richText chooses to preserve spaces, tabs and line breaks.
        QTextDocument shown;
        shown.setHtml(richText(
            textPieces(text, QString::fromUtf8(c.query)), {"#000000", "#0000ff", "#ffff00"}));
        // A line break may come back as U+2028, so it is turned into a newline before comparing
        // with the typed text.
        EXPECT_EQ(
            shown.toPlainText().replace(QChar::LineSeparator, QLatin1Char('\n')).toStdString(),
            c.text);
    }
}

// A received preview opens only web addresses and shows the host it will really reach.
TEST(MessageBubbleTest, PreviewCardOpensOnlyWebAddresses)
{
    struct Case
    {
        const char *url;
        bool openable;
        const char *host;
    };
    // The scheme is matched without regard to case. A host with a Cyrillic letter that looks Latin
    // is shown in its xn-- form, so it cannot pass for the familiar name. An address that will not
    // open is shown whole in place of a host.
    const std::vector<Case> cases {
        {"https://news.example/a", true, "news.example"},
        {"HTTP://news.example/a", true, "news.example"},
        {"javascript:alert(1)", false, "javascript:alert(1)"},
        {"file:///etc/passwd", false, "file:///etc/passwd"},
        {"zemaro://pin/reset", false, "zemaro://pin/reset"},
        {"https://аpple.example/", true, "xn--pple-43d.example"},
        {"https://user@bank.example@evil.example/", false,
            "https://user@bank.example@evil.example/"},
        {"not a url", false, "not a url"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(openablePreviewUrl(QString::fromUtf8(c.url)).has_value(), c.openable) << c.url;
        EXPECT_EQ(previewCardHost(QString::fromUtf8(c.url)), QString::fromUtf8(c.host)) << c.url;
    }
}

TEST(MessageBubbleTest, UnreadBadgeCapsAtNinetyNine)
{
    // Zero and negative counts give an empty text; 99 is the last exact number and 100 the first
    // to become "99+".
    for (const auto &[count, text] : std::vector<std::pair<int, const char *>> {
             {0, ""}, {-3, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {100000, "99+"}})
        EXPECT_EQ(unreadBadgeText(count), QString::fromLatin1(text)) << count;
}
