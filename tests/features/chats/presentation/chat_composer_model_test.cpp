// The composer's text road over a real chat engine: sending and putting a refused text back,
// replies, edits, the keys of the text field, drafts and the typing signal.
#include "chat_composer_fixture.h"

using namespace chats;
using namespace chats::test;

namespace {

using ComposerSendTest = ChatComposerTest;

// The composer empties itself inside send(), before the queueing has finished, so the text and
// reply checks run without waiting. Only the sent signal and the new message need the event loop.
TEST_F(ComposerSendTest, SendingQueuesTheTextWithItsReplyAndEmptiesTheComposer)
{
    const auto theirs = fromBob("Как дела?");
    const auto model = composer();
    QSignalSpy sent(model.get(), &ChatComposerModel::sent);
    model->startReply(QString::fromStdString(theirs));
    ASSERT_TRUE(model->replying());
    EXPECT_EQ(model->bannerAuthor(), "Боб");
    EXPECT_EQ(model->bannerText(), "Как дела?");

    model->setText("  Отлично  ");
    model->send();
    EXPECT_EQ(model->text(), "");
    EXPECT_FALSE(model->replying());
    ASSERT_TRUE(spinUntil([&] { return sent.count() == 1; }));
    const auto last = shown().back();
    // The spaces around the text survive. Whitespace matters only for deciding whether there is
    // anything to send, as the blank case below shows.
    EXPECT_EQ(last.text(), "  Отлично  ");
    // The empty default makes a lost reply fail the comparison instead of throwing out of the
    // test.
    EXPECT_EQ(last.map().value("replyTo", std::string()), theirs);

    // A blank text sends nothing.
    model->setText(" \n ");
    EXPECT_FALSE(model->sendEnabled());
    model->send();
    // Gives a send that was started by mistake the chance to run before the count is taken. The 2
    // is Bob's question plus the one answer.
    QCoreApplication::processEvents();
    EXPECT_EQ(shown().size(), 2u);
}

// A refused text is merged with whatever the field holds by then. With an empty field the text and
// its reply return as they were. With "новое" typed, the failed text goes first, then a line
// break, then the new text, and the reply is dropped.
TEST_F(ComposerSendTest, ARefusedTextComesBackAheadOfWhatWasTypedMeanwhile)
{
    const auto theirs = fromBob("Вопрос");
    struct Case
    {
        const char *why;
        QString typedMeanwhile;
        QString expected;
        bool replyBack;
    };
    const Case cases[] = {
        {"nothing typed: the text and its reply return", "", "не уйдёт", true},
        {"typed more: failed text, a line break, the new text; no reply", "новое",
            "не уйдёт\nновое", false},
    };
    // A closed vault refuses every queued message.
    ASSERT_TRUE(settle(a.vault->close()).succeeded());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto model = composer();
        QSignalSpy sent(model.get(), &ChatComposerModel::sent);
        model->startReply(QString::fromStdString(theirs));
        model->setText("не уйдёт");
        // Must be set before send(), which has already emptied the field when this hook types the
        // new text. The empty string of the first case leaves the field as send() left it.
        whileQueueing = [&] { model->setText(c.typedMeanwhile); };
        model->send();
        // The returned text is the thing to wait for, because a refusal emits no sent signal; the
        // count of 0 below confirms that.
        ASSERT_TRUE(spinUntil([&] { return model->text() == c.expected; }));
        EXPECT_EQ(model->replying(), c.replyBack);
        // The refusal is reported through the controller's state, not by the composer's sent
        // signal.
        EXPECT_TRUE(controller->state().error);
        EXPECT_EQ(sent.count(), 0);
    }
}

// Opening an edit puts the typed text aside and fills the field with the message's text. Closing
// it, with or without a change, brings "черновик" back.
TEST_F(ComposerSendTest, AnEditSavesTheNewTextAndGivesBackTheTextTypedBefore)
{
    const auto mine = own("Первый вариант");
    const auto model = composer();
    model->setText("черновик");
    model->startEditing(QString::fromStdString(mine));
    ASSERT_TRUE(model->editing());
    EXPECT_EQ(model->text(), "Первый вариант");
    EXPECT_EQ(model->bannerAuthor(), "Изменение");

    // Saving the same text ends the edit and changes nothing.
    model->send();
    // No wait is needed: with unchanged text there is nothing to store, so send() closes the edit
    // before it returns.
    EXPECT_FALSE(model->editing());
    EXPECT_EQ(model->text(), "черновик");
    EXPECT_FALSE(shown().back().edited());

    // The restored "черновик" is put aside a second time here, so the test also covers two edits
    // in a row over the same typed text.
    model->startEditing(QString::fromStdString(mine));
    model->setText("Второй вариант");
    model->send();
    // A changed text closes the edit only once the saving has ended, hence the wait, unlike the
    // unchanged case above.
    ASSERT_TRUE(spinUntil([&] { return !model->editing(); }));
    EXPECT_EQ(model->text(), "черновик");
    EXPECT_EQ(shown().back().text(), "Второй вариант");
    EXPECT_TRUE(shown().back().edited());
}

TEST_F(ComposerSendTest, AFailedEditShowsItsTextAndStaysOpen)
{
    const auto mine = own("Было");
    const auto model = composer();
    QSignalSpy notices(model.get(), &ChatComposerModel::notice);
    model->startEditing(QString::fromStdString(mine));
    model->setText("Стало");
    // The vault is closed after the edit has opened, so that saving is the step that fails and not
    // the opening.
    ASSERT_TRUE(settle(a.vault->close()).succeeded());
    model->send();
    ASSERT_TRUE(spinUntil([&] { return notices.count() == 1; }));
    // Reads the first argument of the first notice. Only its presence is checked, so the wording
    // may change freely.
    EXPECT_FALSE(notices.front().front().toString().isEmpty());
    // Keeping the edit open with "Стало" in the field lets the user try again without typing it
    // anew.
    EXPECT_TRUE(model->editing());
    EXPECT_EQ(model->text(), "Стало");
}

// A server failure differs from a closed vault: the edit is already stored locally, so the
// composer treats it as done. The view shows "Стало", the typed draft returns and no notice
// appears.
TEST_F(ComposerSendTest, AnEditKeptInTheOutboxEndsTheEditWithoutANotice)
{
    const auto mine = own("Было");
    // The message has to leave first. Otherwise the 503 set up below could meet the message's own
    // POST and not that of the edit.
    ASSERT_TRUE(sentAll(a, bob.id));
    settle(controller->run(false));
    const auto model = composer();
    QSignalSpy notices(model.get(), &ChatComposerModel::notice);
    model->setText("черновик");
    model->startEditing(QString::fromStdString(mine));
    model->setText("Стало");
    server().answerNext("POST", QString::fromStdString("/api/v1/chats/" + bob.id + "/messages"),
        503, QJsonObject {{"ok", false}}, 1);
    model->send();
    ASSERT_TRUE(spinUntil([&] { return !model->editing(); }));
    EXPECT_EQ(model->text(), "черновик");
    EXPECT_EQ(shown().back().text(), "Стало");
    EXPECT_EQ(notices.count(), 0);
}

TEST_F(ComposerSendTest, AnEditWhoseMessageLeavesTheViewGivesBackTheUsersDraft)
{
    const auto mine = own("Исчезнет");
    const auto model = composer();
    model->setText("мой черновик");
    // The draft must be in the store before the edit starts, so that the checks at the end can
    // tell whether closing the edit overwrote it.
    ASSERT_TRUE(spinUntil([&] { return storedDraft() == "мой черновик"; }));
    model->startEditing(QString::fromStdString(mine));
    model->setText("правка");

    // Deletes through the service, past the composer and the controller. The edit has to close
    // because its message left the view, not because somebody told the composer.
    ASSERT_TRUE(settle(a.service->deleteForEveryone(bob.id, mine)).succeeded());
    ASSERT_TRUE(spinUntil([&] { return !model->editing(); }));
    EXPECT_EQ(model->text(), "мой черновик");
    // The draft is saved again from the restored text, never emptied.
    ASSERT_TRUE(spinUntil([&] { return !model->draftPending(); }));
    EXPECT_TRUE(
        spinUntil([&] { return storedDraft() == "мой черновик"; }, std::chrono::seconds(2)));
    // Reads the store once more after the pending save is over. A late save of an empty or edited
    // text would show up here.
    EXPECT_EQ(storedDraft(), "мой черновик");
}

TEST_F(ComposerSendTest, AReplyWhoseMessageLeavesTheViewIsCleared)
{
    const auto theirs = fromBob("Удалю");
    const auto model = composer();
    model->startReply(QString::fromStdString(theirs));
    ASSERT_TRUE(settle(a.service->deleteForMe(bob.id, theirs)).succeeded());
    // The deletion for Alice alone is followed by an explicit refresh, which brings the view
    // without the message to the composer.
    settle(controller->run(false));
    EXPECT_TRUE(spinUntil([&] { return !model->replying(); }));
}

// The quote is worked out from the message, the peer's id and the peer's name alone, so no
// composer is built. A sender equal to the peer's id gets the given name, and the "me" entries get
// "Вы".
TEST_F(ComposerSendTest, QuotesNameTheAuthorAndHideWhatCannotBeShown)
{
    auto make = [](Json map) { return LocalMessage(std::move(map)); };
    const auto peer = make({{"id", "1"}, {"sender", "peer"}, {"text", "привет"}});
    const auto mine = make({{"id", "2"}, {"sender", "me"}, {"text", "моё"}});
    const auto deleted = make({{"id", "3"}, {"sender", "me"}, {"deleted", true}});
    const auto hidden = make({{"id", "4"}, {"sender", "peer"}, {"hidden", true}});
    const auto service = make({{"id", "5"}, {"sender", "peer"}, {"kind", "timer"}});
    // Deleted, hidden and service entries keep their author and lose only their text. With no
    // message at all the author is empty too.
    const struct
    {
        const char *why;
        const LocalMessage *message;
        QString author, text;
    } cases[] = {
        {"no message", nullptr, "", "Сообщение недоступно"},
        {"the peer's", &peer, "Борис", "привет"},
        {"own", &mine, "Вы", "моё"},
        {"deleted", &deleted, "Вы", "Сообщение удалено"},
        {"hidden", &hidden, "Борис", "Сообщение недоступно"},
        {"service entry", &service, "Борис", "Сообщение недоступно"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto [author, text] = ChatComposerModel::quote(c.message, "peer", "Борис");
        EXPECT_EQ(author, c.author);
        EXPECT_EQ(text, c.text);
    }
}

using ComposerKeysTest = ChatComposerTest;

// The result of handleKey tells the text field whether the key was taken: true means the field
// must ignore it, false leaves it to the field. A swallowed key up is therefore true although it
// sends nothing.
TEST_F(ComposerKeysTest, EnterSendsOnlyAPlainKeyDownOutsideAComposition)
{
    const auto model = composer();
    const auto before = shown().size();
    // Each row differs from a sending Enter in one respect: a modifier, an open composition, the
    // key's release or the key itself.
    const struct
    {
        const char *why;
        int key;
        int modifiers;
        bool keyDown, composing, handled;
    } ignoredOrSwallowed[] = {
        {"Shift+Enter breaks the line", Qt::Key_Return, Qt::ShiftModifier, true, false, false},
        {"a composition owns Enter", Qt::Key_Return, 0, true, true, false},
        {"key up is swallowed", Qt::Key_Return, 0, false, false, true},
        {"another key goes to the field", Qt::Key_A, 0, true, false, false},
    };
    model->setText("через Enter");
    for (const auto &c : ignoredOrSwallowed) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(model->handleKey(c.key, c.modifiers, c.keyDown, c.composing), c.handled);
        // Sending empties the field at once, so an unchanged text shows that the row sent nothing.
        EXPECT_EQ(model->text(), "через Enter");
    }
    // Key_Enter is the one on the numeric keypad, while the rows above use Key_Return of the main
    // block. Both have to send.
    EXPECT_TRUE(model->handleKey(Qt::Key_Enter, 0, true, false));
    ASSERT_TRUE(spinUntil([&] { return shown().size() == before + 1; }));
    EXPECT_EQ(shown().back().text(), "через Enter");
}

TEST_F(ComposerKeysTest, EnterDuringARefreshSendsEachTextAsItsOwnMessageInOrder)
{
    fromBob("пишу");
    const auto model = composer();
    QSignalSpy sent(model.get(), &ChatComposerModel::sent);
    const auto before = shown().size();
    const std::vector<std::string> texts {"раз", "два", "три"};
    // Each Enter lands while a refresh runs (one started before it): the text goes at once, so
    // what is typed next starts afresh.
    std::vector<QCoro::Task<bool>> refreshes;
    for (const auto &text : texts) {
        refreshes.push_back(controller->run(false));
        // Without a refresh under way the Enter below would not meet the situation under test, so
        // the loop stops here if the controller is idle.
        ASSERT_TRUE(controller->state().busy);
        model->setText(QString::fromStdString(text));
        EXPECT_TRUE(model->handleKey(Qt::Key_Return, 0, true, false));
        EXPECT_EQ(model->text(), "");
    }
    for (auto &refresh : refreshes)
        settle(std::move(refresh));
    ASSERT_TRUE(spinUntil([&] { return sent.count() == 3 && !controller->state().busy; }));
    // Shown without a further refresh: the work that held the chat reads the queue after it.
    ASSERT_TRUE(spinUntil([&] { return shown().size() == before + texts.size(); }));
    const auto now = shown();
    std::vector<std::string> last;
    // Takes the last three texts in view order. Bob's "пишу" stands before them and must not enter
    // the comparison.
    for (auto m = now.end() - std::ptrdiff_t(texts.size()); m != now.end(); ++m)
        last.push_back(m->text());
    EXPECT_EQ(last, texts);
    EXPECT_EQ(model->text(), "");
}

// Enter and the send button part ways when the chat cannot send: Enter is taken and leaves the
// text alone, while send() queues it as a pending message.
TEST_F(ComposerKeysTest, EnterSendsNothingWhileTheChatCannotSendButTheSendButtonQueues)
{
    const auto model = composer();
    ASSERT_TRUE(settle(a.service->pausePeer(bob.id)).succeeded());
    settle(controller->reload());
    ASSERT_FALSE(controller->state().view.canSend);
    const auto before = shown().size();
    model->setText("подождёт");
    // Taken, so the field adds no line break, and the text stays.
    EXPECT_TRUE(model->handleKey(Qt::Key_Return, 0, true, false));
    // There is no signal for something that does not happen, so a short wait gives a wrong send
    // time to show.
    QTest::qWait(100);
    EXPECT_EQ(shown().size(), before);
    EXPECT_EQ(model->text(), "подождёт");

    model->send();
    ASSERT_TRUE(spinUntil([&] { return shown().size() == before + 1; }));
    EXPECT_EQ(shown().back().text(), "подождёт");
    EXPECT_TRUE(shown().back().pending());
}

TEST_F(ComposerKeysTest, ArrowUpInAnEmptyInputEditsTheNewestOwnMessage)
{
    own("старое");
    const auto newest = own("новое");
    // Bob's answer is the last message of all, so the arrow has to search by author and cannot
    // simply take the end of the list.
    fromBob("ответ Боба");
    const auto model = composer();

    model->setText("не пусто");
    EXPECT_FALSE(model->handleKey(Qt::Key_Up, 0, true, false));
    EXPECT_FALSE(model->editing());
    model->setText("");
    EXPECT_TRUE(model->handleKey(Qt::Key_Up, 0, true, false));
    ASSERT_TRUE(model->editing());
    EXPECT_EQ(model->text(), "новое");
    // With an edit open the arrow is the field's again.
    model->setText("");
    EXPECT_FALSE(model->handleKey(Qt::Key_Up, 0, true, false));
    // The field was empty when the edit opened, so closing it gives back an empty text and not
    // "новое".
    model->finishEditing();
    EXPECT_EQ(model->text(), "");
}

TEST_F(ComposerKeysTest, ArrowUpEditsNothingWhileAMessageIsPaused)
{
    // A sent own message is there on purpose. Without it the arrow would have nothing to edit, and
    // the refusal below would say nothing about the pause.
    own("ушло");
    ASSERT_TRUE(sentAll(a, bob.id));
    pausedMessage("на паузе");
    ASSERT_TRUE(controller->state().view.hasPaused());
    const auto model = composer();
    EXPECT_TRUE(model->hasPaused());
    EXPECT_FALSE(model->photoEnabled());
    EXPECT_FALSE(model->handleKey(Qt::Key_Up, 0, true, false));
    EXPECT_FALSE(model->editing());
}

using ComposerDraftTest = ChatComposerTest;

// Loading fills the field without marking the draft as pending. A typed change marks it at once
// but reaches the store only after the delay, so the old draft is still there right after setText.
TEST_F(ComposerDraftTest, TheDraftLoadsOnceAndIsSavedAfterAPauseAndOnClosing)
{
    ASSERT_TRUE(settle(a.service->saveDraft(bob.id, "с прошлого раза")).succeeded());
    auto model = composer();
    EXPECT_EQ(model->text(), "с прошлого раза");
    EXPECT_FALSE(model->draftPending());
    EXPECT_TRUE(typings.empty()); // the loaded draft is text set by code

    model->setText("новый");
    EXPECT_TRUE(model->draftPending());
    EXPECT_EQ(storedDraft(), "с прошлого раза");
    ASSERT_TRUE(spinUntil([&] { return storedDraft() == "новый"; }));
    EXPECT_GT(invalidated, 0);

    // Closing with the delay still running saves at once.
    model->setText("на закрытии");
    ASSERT_TRUE(model->draftPending());
    // Destroys the composer while its save is still waiting. The save has to finish afterwards
    // without the model.
    model.reset();
    EXPECT_TRUE(spinUntil([&] { return storedDraft() == "на закрытии"; }, std::chrono::seconds(1)));
}

TEST_F(ComposerDraftTest, AnEditIsNeverSavedAsTheDraft)
{
    const auto mine = own("сообщение");
    const auto model = composer();
    model->startEditing(QString::fromStdString(mine));
    model->setText("правка");
    EXPECT_FALSE(model->draftPending());
    // Waits 100 ms beyond the saving delay, so a save scheduled by mistake would already have
    // reached the store.
    QTest::qWait(ChatComposerModel::kDraftDelayMs + 100);
    EXPECT_EQ(storedDraft(), "");
}

using ComposerTypingTest = ChatComposerTest;

TEST_F(ComposerTypingTest, TypingSignalsGoOutAtMostOncePerFourSeconds)
{
    const auto model = composer();
    // The interval counts from the last signal sent: 3999999 is still silent, 4000000 sends again.
    // The blank text at 8000000 sends nothing and does not restart the interval, or "привет" one
    // second later would be silent as well.
    const struct
    {
        std::int64_t atMicros;
        QString text;
        std::size_t sentSoFar;
    } steps[] = {
        {0, "п", 1},
        {1000000, "пр", 1},
        {3999999, "при", 1},
        {4000000, "прив", 2},
        {4500000, "приве", 2},
        {8000000, "   ", 2}, // blank
        {9000000, "привет", 3},
    };
    // The steps are offsets from the fixture's current clock, which the test moves by hand, so no
    // real time passes.
    const auto start = clock;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.atMicros);
        clock = start + s.atMicros;
        model->setText(s.text);
        EXPECT_EQ(typings.size(), s.sentSoFar);
    }
    EXPECT_EQ(typings.front().first, bob.id);
}

TEST_F(ComposerTypingTest, NoSignalForTextSetByCodeOrWithTheSettingOff)
{
    const auto mine = own("моё");
    const auto model = composer();
    model->startEditing(QString::fromStdString(mine));
    model->finishEditing();
    EXPECT_TRUE(typings.empty());

    // The setting is switched on a living composer, so it has to be read at each change of the
    // text and not once at the start.
    typingOn = false;
    model->setText("тихо");
    EXPECT_TRUE(typings.empty());
    typingOn = true;
    model->setText("громко");
    // The clock has not moved since "тихо". A signal going out now shows that the suppressed one
    // did not use up the four seconds.
    EXPECT_EQ(typings.size(), 1u);
}

} // namespace
