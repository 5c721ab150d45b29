// The chat screen's search, jumps with their highlight, timer and safety changes and links over a
// real engine.
#include "chat_screen_fixture.h"
#include "features/chats/presentation/safety_code_dialog.h"

using namespace chats;
using namespace chats::test;

namespace {

class ChatScreenSearchTest : public ChatScreenTest
{
protected:
    void SetUp() override
    {
        ChatScreenTest::SetUp();
        bobSends({"Погода сегодня", "а завтра ПОГОДА", "ничего общего", "погодаа"});
    }
};

TEST_F(ChatScreenSearchTest, MatchesLoadedTextsNewestFirstWhateverTheCase)
{
    const struct
    {
        const char *why;
        const char *typed;
        std::vector<std::string> matches;
        const char *count;
    } cases[] = {
        {"lower case finds capitals", "погода", {"погодаа", "а завтра ПОГОДА", "Погода сегодня"},
            "1 из 3"},
        {"capitals find lower case", "  ПОГОДАА ", {"погодаа"}, "1 из 1"},
        {"white space only is no query", "   ", {}, ""},
        {"nothing", "снег", {}, "Ничего не найдено"},
    };
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    auto *search = screen.search();
    search->setText(QStringLiteral("погода"));
    EXPECT_TRUE(search->matches().empty()) << "only an open search matches";
    search->open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QSignalSpy jumps(search, &ChatScreenSearch::jumpRequested);
        search->setText(QString::fromUtf8(c.typed));
        std::vector<std::string> expected;
        for (const auto &text : c.matches)
            expected.push_back(idOf(screen, text));
        EXPECT_EQ(search->matches(), expected);
        EXPECT_EQ(search->matchIndex(), 0);
        if (!expected.empty()) {
            EXPECT_EQ(search->countLabel(), QString::fromUtf8(c.count));
            ASSERT_EQ(jumps.size(), 1);
            EXPECT_EQ(jumps.at(0).at(0).toString().toStdString(), expected.front());
            EXPECT_EQ(screen.highlightedId().toStdString(), expected.front());
        } else {
            EXPECT_TRUE(jumps.isEmpty()) << "no jump without a match";
        }
        EXPECT_EQ(search->query().isEmpty(),
            std::string(c.typed).find_first_not_of(' ') == std::string::npos);
    }
}

TEST_F(ChatScreenSearchTest, ArrowsMoveThroughMatchesAndStopAtTheEnds)
{
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    auto *search = screen.search();
    search->open();
    search->setText(QStringLiteral("погода"));
    EXPECT_TRUE(search->canMoveOlder());
    EXPECT_FALSE(search->canMoveNewer());
    search->move(1);
    search->move(1);
    EXPECT_EQ(search->countLabel(), QStringLiteral("3 из 3"));
    EXPECT_FALSE(search->canMoveOlder());
    // Enter at the oldest match keeps it and jumps to it again.
    QSignalSpy jumps(search, &ChatScreenSearch::jumpRequested);
    search->move(1);
    EXPECT_EQ(search->matchIndex(), 2);
    ASSERT_EQ(jumps.size(), 1);
    EXPECT_EQ(jumps.at(0).at(0).toString().toStdString(), idOf(screen, "Погода сегодня"));

    // A new matching message joins at the newest end; the index keeps its number.
    bobSends({"снова погода"});
    screen.refresh();
    ASSERT_TRUE(spinUntil([&] { return idle(screen) && search->matchCount() == 4; }));
    EXPECT_EQ(search->matchIndex(), 2);
    EXPECT_EQ(search->currentMatch(), idOf(screen, "а завтра ПОГОДА"));

    search->close();
    EXPECT_FALSE(search->searching());
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_TRUE(search->matches().empty());
}

TEST_F(ChatScreenSearchTest, AJumpHighlightsForAMomentAndAnUnknownMessageIsUnavailable)
{
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    QSignalSpy reveals(&screen, &ChatScreenModel::revealRow);
    const auto id = QString::fromStdString(idOf(screen, "ничего общего"));
    screen.jumpToMessage(id);
    ASSERT_EQ(reveals.size(), 1);
    EXPECT_EQ(reveals.at(0).at(0).toInt(), screen.timeline()->rowOf(id));
    EXPECT_EQ(screen.highlightedId(), id);
    const auto row = screen.timeline()->index(screen.timeline()->rowOf(id));
    EXPECT_TRUE(row.data(ChatTimelineModel::HighlightedRole).toBool());

    QSignalSpy ended(&screen, &ChatScreenModel::highlightChanged);
    ASSERT_TRUE(ended.wait(ChatScreenModel::kHighlightMs + 1000));
    EXPECT_TRUE(screen.highlightedId().isEmpty());
    EXPECT_FALSE(row.data(ChatTimelineModel::HighlightedRole).toBool());

    screen.jumpToMessage(QStringLiteral("нет-такого"));
    EXPECT_EQ(lastNotice(*notices.back()), QStringLiteral("Сообщение недоступно"));
    EXPECT_EQ(reveals.size(), 1);
}

TEST_F(ChatScreenSearchTest, ChoosingTheCurrentPeriodChangesNothing)
{
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    const auto options = screen.timerOptions();
    ASSERT_EQ(options.size(), 5);
    EXPECT_EQ(options[0].toMap()["label"].toString(), QStringLiteral("Выключены"));
    EXPECT_TRUE(options[0].toMap()["current"].toBool());
    EXPECT_EQ(options[4].toMap()["label"].toString(), QStringLiteral("1 неделя"));
    screen.chooseTimer(0);
    EXPECT_FALSE(screen.controller()->state().busy);
    screen.chooseTimer(3600);
    EXPECT_TRUE(screen.controller()->state().busy) << "the change runs through the controller";
    ASSERT_TRUE(spinUntil([&] { return idle(screen); }));
    EXPECT_EQ(screen.chat()["timerLabel"].toString(), QStringLiteral("1 час"));
    EXPECT_TRUE(notices.back()->isEmpty()) << "success shows no message";
}

TEST_F(ChatScreenSearchTest, ConfirmedSafetyCodesAreRecordedWithTheirNotice)
{
    const struct
    {
        const char *method;
        const char *notice;
        bool verified;
        const char *status;
    } cases[] = {
        {"emoji", "Эмодзи сверены", false, "Сквозное шифрование · эмодзи сверены"},
        {"full", "Код подтверждён", true, "Сквозное шифрование · код проверен"},
    };
    auto &screen = open();
    ASSERT_TRUE(settled(screen));
    ASSERT_TRUE(screen.chat()["safetyAvailable"].toBool());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        auto *dialog = qobject_cast<SafetyCodeDialogModel *>(screen.safetyCode());
        ASSERT_TRUE(dialog);
        dialog->finish(QString::fromLatin1(c.method));
        ASSERT_TRUE(spinUntil([&] { return !notices.back()->isEmpty() && idle(screen); }));
        EXPECT_EQ(lastNotice(*notices.back()), QString::fromUtf8(c.notice));
        EXPECT_EQ(screen.chat()["verified"].toBool(), c.verified);
        EXPECT_EQ(screen.chat()["statusText"].toString(), QString::fromUtf8(c.status));
        notices.back()->clear();
    }
    // Closing the dialog records nothing.
    auto *dialog = qobject_cast<SafetyCodeDialogModel *>(screen.safetyCode());
    dialog->finish(QString());
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(notices.back()->isEmpty());
}

TEST_F(ChatScreenSearchTest, OnlyWebLinksReachTheOpenerAndFailuresSaySo)
{
    const struct
    {
        const char *why;
        const char *link;
        bool answers;
        bool throws;
        bool reachesOpener;
        bool fails;
    } cases[] = {
        {"opened", "https://example.org/a?b=1", true, false, true, false},
        {"the opener says no", "https://example.org", false, false, true, true},
        {"the opener throws", "http://example.org", true, true, true, true},
        {"a script", "javascript:alert(1)", true, false, false, true},
        {"a local file", "file:///etc/passwd", true, false, false, true},
        {"not an address", "https://exa mple.org", true, false, false, true},
    };
    auto &screen = open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        opened.clear();
        notices.back()->clear();
        openerAnswers = c.answers;
        openerThrows = c.throws;
        screen.openLink(QString::fromLatin1(c.link));
        EXPECT_EQ(!opened.empty(), c.reachesOpener);
        EXPECT_EQ(lastNotice(*notices.back()),
            c.fails ? QStringLiteral("Не удалось открыть ссылку") : QString());
    }
}

} // namespace
