// The message actions over a real engine on the stand-in server: what the menu offers, reacting,
// deleting one message or a selection, copying, forwarding, and the selection following the
// view. Photos go through a fake runtime that can fail at each step.
#include "application/chat_engine_fixture.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/presentation/chat_message_actions.h"

#include <QSignalSpy>

using namespace chats;
using namespace chats::test;

namespace {

// Written as code points and turned into QString with fromUtf8 for the actions. The engine's
// reactions are compared with the same bytes directly.
const char *const kThumbsUp = "\U0001F44D";
const char *const kFire = "\U0001F525";

// Each call gets a fresh id, so two descriptors can be told apart by it. No image bytes stand
// behind the descriptor, which is why reading and saving go through the fake runtime.
Json photo()
{
    return Json {{"v", 1}, {"id", api::test::newUuid()},
        {"key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}, {"width", 10}, {"height", 10},
        {"byteLength", 100}};
}

// Stands in for the photo runtime. The flags choose the step that fails, and the lists and the
// counter record what the actions asked for. Set the flags before the action starts, as they are
// read while it runs.
class FakePhotos : public ChatActionPhotos
{
public:
    bool isClosed = false;
    bool failPrepare = false;
    bool closeAfterPrepare = false;
    bool failSave = false;
    // The answer of a save that went through without an exception. False plays a save the user
    // cancelled, which must stay silent.
    bool saveAnswer = true;
    std::vector<std::string> prepared;
    std::vector<std::string> removed;
    // Counts the saves that got as far as the availability check. A save that throws because of
    // failSave leaves it at 0.
    int wantedAsked = 0;

    bool closed() const override { return isClosed; }
    QCoro::Task<Json> prepareForward(Json descriptor) override
    {
        // Throws before an id is made, so a failed preparation leaves nothing in prepared and
        // nothing to remove. Being inside a coroutine, the exception reaches the caller when it
        // awaits the task.
        if (failPrepare)
            throw std::runtime_error("no cached photo");
        descriptor["id"] = api::test::newUuid();
        prepared.push_back(descriptor["id"].get<std::string>());
        // Closes only after the copy has been recorded. The caller receives a valid descriptor
        // from a runtime that is closed by then, and has to drop the copy.
        if (closeAfterPrepare)
            isClosed = true;
        co_return descriptor;
    }
    QCoro::Task<void> remove(std::string photoId) override
    {
        // Only records the id, so a test can compare the removed copies with the prepared ones.
        removed.push_back(photoId);
        co_return;
    }
    QCoro::Task<bool> save(Json, std::function<QCoro::Task<bool>()> wanted) override
    {
        if (failSave)
            throw std::runtime_error("disk full");
        ++wantedAsked;
        // Asks the caller whether the photo is still wanted before giving an answer. The result is
        // true only when both the caller and saveAnswer say yes.
        const bool ok = co_await wanted();
        co_return ok &&saveAnswer;
    }
};

// Alice is the one who acts, in her open chat with Bob. Carol is a second contact, needed for
// forwarding out of that chat. The host's callbacks read the fixture's members when called, so a
// test may swap photos or set contactsFail after SetUp.
class ChatMessageActionsTest : public ChatEngineTest
{
protected:
    void SetUp() override
    {
        ChatEngineTest::SetUp();
        alice = signUp("alice");
        bob = signUp("bob");
        carol = signUp("carol");
        // Alice is befriended with both, while Bob and Carol are not connected to each other, so
        // each forward in these tests starts from her.
        befriend(alice, bob);
        befriend(alice, carol);
        a = device(alice);
        b = device(bob);
        c = device(carol);
        ASSERT_TRUE(settle(b.service->publishAcceptedKeys()).succeeded());
        ASSERT_TRUE(settle(c.service->publishAcceptedKeys()).succeeded());
        ASSERT_TRUE(settle(a.service->publishAcceptedKeys()).succeeded());
        // Carol has no display name, so her login "carol" is what the contact list and the notice
        // after forwarding must show. Bob's entry covers the named case with "Боб".
        targets = {{QString::fromStdString(bob.id), "bob", "Боб", {}, "Боб"},
            {QString::fromStdString(carol.id), "carol", {}, {}, "carol"}};

        controller = attachedController(a, bob.id, quietControllerHost(a));

        ChatActionsHost actionsHost;
        actionsHost.service = [this]() -> QCoro::Task<std::shared_ptr<ChatService>> {
            auto service = a.service; // a returned member would be moved from
            co_return service;
        };
        actionsHost.targets = [this]() -> QCoro::Task<std::vector<ForwardTarget>> {
            // Throwing here plays contacts that cannot be loaded. The actions must turn it into a
            // notice and open no dialog.
            if (contactsFail)
                throw std::runtime_error("offline");
            auto copy = targets; // a returned member would be moved from
            co_return copy;
        };
        actionsHost.ownName = [] { return std::optional<QString>("Алиса"); };
        actionsHost.photos = [this]() -> QCoro::Task<std::shared_ptr<ChatActionPhotos>> {
            // A null photos pointer means there is no runtime to get, which differs from a runtime
            // that exists but is closed.
            if (!photos)
                throw std::runtime_error("locked");
            std::shared_ptr<ChatActionPhotos> runtime = photos;
            co_return runtime;
        };
        actionsHost.copyText = [this](const QString &text) { copied << text; };
        actionsHost.invalidatePreviews = [this] { ++invalidated; };
        actions = std::make_unique<ChatMessageActions>(
            controller, bob.id, QStringLiteral("Боб"), actionsHost);
        // Collects the notices in the order they come, so tests can check the last one as well as
        // the whole list. The connection ends with the actions object, its sender.
        QObject::connect(actions.get(), &ChatMessageActions::notice,
            [this](const QString &text) { notices << text; });
    }

    void TearDown() override
    {
        // The actions go first, while the controller they were given is still working. Only then
        // is the controller disposed and the engine fixture taken down.
        actions.reset();
        controller->dispose();
        ChatEngineTest::TearDown();
    }

    // Brings the engine's current messages into the controller's view. Tests that change the chat
    // through the engine call it before idOf, which looks only at the view.
    void reload() { ASSERT_TRUE(settle(controller->run(false)).succeeded()); }
    // Alice's later posts keep failing: what she sends stays pending, the chat stays writable.
    void holdPosts()
    {
        // Concerns posts to Bob's chat alone, so forwarding to Carol still works. Call it after
        // the messages that must arrive have been sent.
        server().answerNext("POST", QString::fromStdString("/api/v1/chats/" + bob.id + "/messages"),
            429, QJsonObject {{"ok", false}}, 30);
    }

    // The id of the shown message with this text.
    QString idOf(const std::string &text) const
    {
        // Returns the first visible match, so the texts within one test must differ.
        for (const auto &m : controller->state().view.messages) {
            if (m.visible() && m.text() == text)
                return QString::fromStdString(m.id());
        }
        // Records the failure but lets the test go on with an empty id, since a helper that
        // returns a value cannot use a fatal assertion.
        ADD_FAILURE() << "no message " << text;
        return {};
    }

    QStringList values(const QString &id) const
    {
        // Keeps the order of the menu rows, so comparing with an expected list checks the order as
        // well as the presence of each action.
        QStringList out;
        for (const auto &row : actions->actionsFor(id))
            out << row.toMap()["value"].toString();
        return out;
    }

    // Texts and first authors of what Alice queued to a peer, in order.
    std::vector<std::pair<std::string, std::string>> forwardedTo(const std::string &peer)
    {
        std::vector<std::pair<std::string, std::string>> out;
        // A message that was not forwarded shows up with an empty author, so a lost author fails
        // the comparison instead of throwing.
        for (const auto &m : messages(a, peer))
            out.emplace_back(m.text(), m.map().value("forwarded", std::string()));
        return out;
    }

    // The forward dialog for the selection, with its contacts.
    bool openForward()
    {
        // The spy has to exist before the call, or a signal emitted early would be missed. The
        // result is false when the dialog does not open in time.
        QSignalSpy opened(actions.get(), &ChatMessageActions::forwardOpened);
        actions->forwardSelection();
        return spinUntil([&] { return opened.size() == 1; });
    }

    // Bob's text arrives in Alice's chat.
    void fromBob(const std::string &text, std::optional<std::string> forwarded = std::nullopt)
    {
        // Runs the whole way: Bob queues and sends, then Alice reads her inbox. The optional name
        // marks the text as one Bob had himself forwarded.
        QueueOptions options;
        options.forwardedFrom = std::move(forwarded);
        ASSERT_TRUE(settle(b.service->queueSend(alice.id, text, options)).succeeded());
        ASSERT_TRUE(sentAll(b, alice.id));
        inbox(a);
    }

    api::test::TestAccount alice, bob, carol;
    Device a, b, c;
    std::shared_ptr<ChatController> controller;
    std::unique_ptr<ChatMessageActions> actions;
    std::vector<ForwardTarget> targets;
    bool contactsFail = false;
    std::shared_ptr<FakePhotos> photos = std::make_shared<FakePhotos>();
    QStringList copied;
    QStringList notices;
    int invalidated = 0;
};

TEST_F(ChatMessageActionsTest, TheMenuOffersWhatTheMessageAndTheChatAllow)
{
    send(a, bob.id, "моё");
    ASSERT_TRUE(sentAll(a, bob.id));
    fromBob("от Боба");
    holdPosts();
    // Queued after the posts were blocked, so this message and the photo below stay pending while
    // "моё" has already been sent.
    send(a, bob.id, "ждёт");
    QueueOptions withPhoto;
    withPhoto.photo = photo();
    ASSERT_TRUE(settle(a.service->queueSend(bob.id, "", withPhoto)).succeeded());
    reload();
    // The photo has no caption to search by, so its id is taken by position: it was queued last.
    const auto photoId = QString::fromStdString(controller->state().view.messages.back().id());

    struct Case
    {
        const char *name;
        QString id;
        QStringList expected;
    };
    ASSERT_TRUE(actions->writable());
    // The state of the message decides the last rows. Own sent messages can be hidden or deleted
    // for both, the peer's only hidden, and pending ones deleted but not hidden. A photo adds
    // saving, and an unknown id gives an empty menu.
    const std::vector<Case> writable {
        {"own sent", idOf("моё"), {"reply", "copy", "forward", "select", "edit", "hide", "delete"}},
        {"peer's", idOf("от Боба"), {"reply", "copy", "forward", "select", "hide"}},
        {"own pending", idOf("ждёт"), {"reply", "copy", "forward", "select", "edit", "delete"}},
        {"own photo", photoId,
            {"reply", "copy", "forward", "savePhoto", "select", "edit", "delete"}},
        {"unknown", "00000000-0000-4000-8000-000000000000", {}},
    };
    for (const auto &c : writable)
        EXPECT_EQ(values(c.id), c.expected) << c.name;
    const auto photoRows = actions->actionsFor(photoId);
    // Index 5 is the edit row of a photo, because savePhoto shifts it by one; for a text it is
    // index 4. The label differs since only the caption of a photo can be changed.
    EXPECT_EQ(photoRows[5].toMap()["label"], "Изменить подпись");
    EXPECT_EQ(actions->actionsFor(idOf("моё"))[4].toMap()["label"], "Изменить");
    EXPECT_EQ(actions->actionsFor(idOf("моё"))[6].toMap()["label"], "Удалить у всех");

    // Paused messages: no reply, edit, deletion for both or reactions anywhere, and an own one
    // that never left cannot be hidden either.
    ASSERT_TRUE(settle(a.service->pausePeer(bob.id)).succeeded());
    reload();
    EXPECT_FALSE(actions->writable());
    const std::vector<Case> paused {
        {"own sent", idOf("моё"), {"copy", "forward", "select", "hide"}},
        {"peer's", idOf("от Боба"), {"copy", "forward", "select", "hide"}},
        {"own paused", idOf("ждёт"), {"copy", "forward", "select"}},
    };
    for (const auto &c : paused)
        EXPECT_EQ(values(c.id), c.expected) << c.name;
}

// Each step sends one emoji and names the own reaction expected afterwards: the thumb is set, fire
// replaces it, fire again removes it, and the thumb can then be set anew.
TEST_F(ChatMessageActionsTest, TheSameReactionAgainTakesItBackAndAnotherReplacesIt)
{
    fromBob("от Боба");
    reload();
    const auto id = idOf("от Боба");
    EXPECT_EQ(actions->reactions().size(), 8);
    struct Step
    {
        const char *emoji;
        const char *after;
    };
    for (const auto &step : std::vector<Step> {
             {kThumbsUp, kThumbsUp}, {kFire, kFire}, {kFire, ""}, {kThumbsUp, kThumbsUp}}) {
        ASSERT_TRUE(settle(actions->reacting(id, QString::fromUtf8(step.emoji))).succeeded());
        EXPECT_EQ(actions->ownReaction(id), QString::fromUtf8(step.after)) << step.emoji;
    }
    EXPECT_TRUE(notices.isEmpty());
    // An emoji outside the offered eight is refused with a notice. The task itself still succeeds,
    // so the caller has no exception to handle.
    ASSERT_TRUE(settle(actions->reacting(id, "🙂")).succeeded());
    EXPECT_EQ(notices, QStringList {"Такая реакция не поддерживается."});
    // The peer ends with the last one.
    ASSERT_TRUE(sentAll(a, bob.id));
    inbox(b);
    for (const auto &m : messages(b, alice.id)) {
        if (m.text() == "от Боба") {
            // Reactions are kept by account id. After four changes on Alice's side Bob must hold
            // just the final thumb, not fire or an empty entry.
            EXPECT_EQ(m.reactions().at(alice.id), kThumbsUp);
        }
    }
}

// One message that is the peer's or still pending is enough to withdraw deletion for both sides
// from the whole selection.
TEST_F(ChatMessageActionsTest, BothSidesAreOfferedOnlyWhenEverySelectedMessageIsOwnAndSent)
{
    send(a, bob.id, "раз");
    send(a, bob.id, "два");
    ASSERT_TRUE(sentAll(a, bob.id));
    fromBob("от Боба");
    holdPosts();
    send(a, bob.id, "ждёт");
    reload();
    QSignalSpy opened(actions.get(), &ChatMessageActions::deleteOpened);
    struct Case
    {
        QStringList selected;
        bool both;
    };
    const std::vector<Case> cases {
        {{idOf("раз"), idOf("два")}, true},
        {{idOf("раз"), idOf("от Боба")}, false},
        {{idOf("раз"), idOf("ждёт")}, false},
    };
    for (const auto &c : cases) {
        // Opening the delete dialog leaves the selection in place, so each case has to start by
        // clearing it.
        actions->clearSelection();
        for (const auto &id : c.selected)
            actions->toggleSelection(id);
        actions->deleteSelection();
        EXPECT_EQ(actions->deleteCount(), c.selected.size());
        EXPECT_EQ(actions->deleteForBoth(), c.both) << c.selected.join(",").toStdString();
    }
    EXPECT_EQ(opened.size(), 3);

    // "У всех" was not offered: asking for it anyway deletes nothing.
    ASSERT_TRUE(settle(actions->deletingSelection("delete")).succeeded());
    // The last case left "раз" and "ждёт" selected. The refused request keeps that selection, so
    // the dialog can be opened again for it.
    EXPECT_EQ(actions->selectionCount(), 2);
    // Only here: the sent one goes, the pending one stays with the engine's text.
    actions->deleteSelection();
    // The messages are handled one by one: "раз" is hidden although "ждёт" is refused with a
    // notice. The selection is cleared even after this partial success.
    ASSERT_TRUE(settle(actions->deletingSelection("hide")).succeeded());
    EXPECT_FALSE(actions->hasSelection());
    EXPECT_EQ(notices, QStringList {"Сообщение ещё отправляется."});
    std::vector<std::string> shown;
    for (const auto &m : controller->state().view.messages) {
        if (m.visible())
            shown.push_back(m.text());
    }
    EXPECT_EQ(shown, (std::vector<std::string> {"два", "от Боба", "ждёт"}));

    // Both sides for a selection of own sent messages.
    actions->toggleSelection(idOf("два"));
    actions->deleteSelection();
    ASSERT_TRUE(actions->deleteForBoth());
    ASSERT_TRUE(settle(actions->deletingSelection("delete")).succeeded());
    // Still only the notice from the pending message, so deleting "два" for both sides added none.
    EXPECT_TRUE(notices.size() == 1);
    // The single request belongs to "два". Hiding "раз" before sent no such request to the server.
    EXPECT_EQ(server().log("DELETE", "/api/v1/chats/{id}/messages/{id}").size(), 1);
    shown.clear();
    for (const auto &m : controller->state().view.messages) {
        if (m.visible())
            shown.push_back(m.text());
    }
    EXPECT_EQ(shown, (std::vector<std::string> {"от Боба", "ждёт"}));
}

TEST_F(ChatMessageActionsTest, OneMessageIsDeletedFromTheMenuWithoutADialog)
{
    send(a, bob.id, "уйдёт");
    send(a, bob.id, "скроется");
    ASSERT_TRUE(sentAll(a, bob.id));
    reload();
    QSignalSpy opened(actions.get(), &ChatMessageActions::deleteOpened);
    // choose() returns no task to settle, so the test has to wait for the results of both actions
    // below.
    actions->choose(idOf("уйдёт"), "delete");
    actions->choose(idOf("скроется"), "hide");
    // One message is left in Alice's store while the next wait finds nothing visible in the view:
    // "уйдёт" is removed altogether, "скроется" only hidden.
    ASSERT_TRUE(
        spinUntil([&] { return !controller->state().busy && messages(a, bob.id).size() == 1; }));
    EXPECT_EQ(opened.size(), 0);
    ASSERT_TRUE(spinUntil([&] {
        for (const auto &m : controller->state().view.messages) {
            if (m.visible())
                return false;
        }
        return true;
    }));
    inbox(b);
    // Hiding concerns Alice alone, so Bob still has "скроется". Deleting for both took "уйдёт"
    // from him as well.
    EXPECT_EQ(texts(b, alice.id, alice.id), (std::vector<std::string> {"скроется"}));
}

// The messages are selected third, first, second. Both the selection and the copied text come out
// in chat order, with a blank line between the messages.
TEST_F(ChatMessageActionsTest, CopyingKeepsChatOrderWhateverTheOrderOfSelecting)
{
    send(a, bob.id, "первое");
    ASSERT_TRUE(sentAll(a, bob.id));
    fromBob("второе");
    send(a, bob.id, "третье");
    ASSERT_TRUE(sentAll(a, bob.id));
    reload();
    QSignalSpy changed(actions.get(), &ChatMessageActions::selectionChanged);
    for (const char *text : {"третье", "первое", "второе"})
        actions->toggleSelection(idOf(text));
    // One signal for each toggle, also when the new id lands in the middle of the ordered
    // selection.
    EXPECT_EQ(changed.size(), 3);
    EXPECT_EQ(actions->selection(), (QStringList {idOf("первое"), idOf("второе"), idOf("третье")}));
    EXPECT_EQ(actions->selectionCount(), 3);
    actions->copySelection();
    EXPECT_EQ(copied, QStringList {"первое\n\nвторое\n\nтретье"});
    // Copying ends the selection, so the single copy below starts with nothing selected.
    EXPECT_FALSE(actions->hasSelection());
    EXPECT_EQ(notices, QStringList {"Текст скопирован"});

    // One message from the menu; a toggle twice leaves nothing selected.
    actions->choose(idOf("второе"), "copy");
    EXPECT_EQ(copied.last(), "второе");
    // The menu's select action and toggleSelection work on the same selection, so the toggle
    // undoes what the menu did.
    actions->choose(idOf("первое"), "select");
    actions->toggleSelection(idOf("первое"));
    EXPECT_FALSE(actions->hasSelection());
}

TEST_F(ChatMessageActionsTest, TheSelectionDropsMessagesThatLeaveTheView)
{
    send(a, bob.id, "останется");
    send(a, bob.id, "исчезнет");
    ASSERT_TRUE(sentAll(a, bob.id));
    reload();
    const auto gone = idOf("исчезнет");
    actions->toggleSelection(idOf("останется"));
    actions->toggleSelection(gone);
    ASSERT_EQ(actions->selectionCount(), 2);
    // Deleted on another road (here the engine directly): the view and the selection follow.
    ASSERT_TRUE(settle(a.service->deleteForEveryone(bob.id, gone.toStdString())).succeeded());
    // The selection is trimmed when the refreshed view arrives; the deleted id goes and
    // "останется" stays selected.
    reload();
    EXPECT_EQ(actions->selection(), QStringList {idOf("останется")});
    // An id that is not in the view is never selected.
    actions->toggleSelection(gone);
    EXPECT_EQ(actions->selectionCount(), 1);
}

TEST_F(ChatMessageActionsTest, ForwardingQueuesInOrderAndKeepsTheFirstAuthor)
{
    send(a, bob.id, "моё");
    ASSERT_TRUE(sentAll(a, bob.id));
    fromBob("от Боба");
    fromBob("пересланное Бобом", "Анна");
    reload();
    // Selected out of order on purpose: the queue to Carol must follow the chat, beginning with
    // "моё".
    for (const char *text : {"пересланное Бобом", "моё", "от Боба"})
        actions->toggleSelection(idOf(text));
    QSignalSpy opened(actions.get(), &ChatMessageActions::forwardOpened);
    QSignalSpy refresh(actions.get(), &ChatMessageActions::refreshRequested);
    ASSERT_TRUE(settle(actions->forwarding({})).succeeded()); // the dialog's list alone
    actions->cancelForward();
    actions->forwardSelection();
    // The second opening, because the direct call to forwarding above already emitted the signal
    // once.
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 2; }));
    ASSERT_EQ(actions->forwardTargets().size(), 2);
    EXPECT_EQ(actions->forwardTargets()[1].toMap()["name"], "carol");

    ASSERT_TRUE(settle(actions->forwardingTo(QString::fromStdString(carol.id))).succeeded());
    // The author is chosen per message: an own text gets Alice's name from the host, Bob's gets
    // the chat's title, and a text that was already forwarded keeps "Анна" instead of naming Bob.
    EXPECT_EQ(forwardedTo(carol.id),
        (std::vector<std::pair<std::string, std::string>> {
            {"моё", "Алиса"}, {"от Боба", "Боб"}, {"пересланное Бобом", "Анна"}}));
    EXPECT_EQ(notices, QStringList {"Переслано: carol"});
    EXPECT_FALSE(actions->hasSelection());
    // Carol's chat is not the open one, so nothing on the screen has changed. Forwarding to Bob
    // further down asks for exactly one refresh.
    EXPECT_EQ(refresh.size(), 0);
    EXPECT_GT(invalidated, 0);
    ASSERT_TRUE(sentAll(a, carol.id));
    inbox(c);
    EXPECT_EQ(texts(c, alice.id, alice.id),
        (std::vector<std::string> {"моё", "от Боба", "пересланное Бобом"}));

    // To the open chat's own peer: the chat is refreshed.
    actions->choose(idOf("моё"), "forward");
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 3; }));
    ASSERT_TRUE(settle(actions->forwardingTo(QString::fromStdString(bob.id))).succeeded());
    EXPECT_EQ(refresh.size(), 1);
    EXPECT_EQ(notices.last(), "Переслано: Боб");

    // Contacts that cannot be read: no dialog.
    contactsFail = true;
    ASSERT_TRUE(settle(actions->forwarding({})).succeeded());
    EXPECT_EQ(notices.last(), "Не удалось загрузить контакты");
    // The count stays at 3, so the failed loading opened no empty dialog.
    EXPECT_EQ(opened.size(), 3);
}

TEST_F(ChatMessageActionsTest, AForwardedPhotoIsANewCopyThatIsDroppedWhenItCannotBeQueued)
{
    holdPosts();
    QueueOptions withPhoto;
    withPhoto.photo = photo();
    const auto original = withPhoto.photo->at("id").get<std::string>();
    ASSERT_TRUE(settle(a.service->queueSend(bob.id, "", withPhoto)).succeeded());
    send(a, bob.id, "после фото");
    reload();
    // The photo was queued before the text and has no caption, so it is found as the first message
    // of the view.
    const auto photoMessage = QString::fromStdString(controller->state().view.messages[0].id());
    const auto carolId = QString::fromStdString(carol.id);

    struct Case
    {
        const char *name;
        bool locked;
        bool failPrepare;
        bool closeAfterPrepare;
        std::size_t removed;
    };
    // The last column counts copies to be removed. Without a runtime or with a failed preparation
    // no copy exists, so it is 0. When the runtime closes after the copy was made, that one copy
    // has to go.
    const std::vector<Case> failures {
        {"no runtime", true, false, false, 0},
        {"prepare fails", false, true, false, 0},
        {"runtime closes after the copy", false, false, true, 1},
    };
    for (const auto &c : failures) {
        // Swapping the member is enough, since the host's callback reads it anew when the actions
        // ask for the runtime.
        photos = c.locked ? nullptr : std::make_shared<FakePhotos>();
        if (photos) {
            photos->failPrepare = c.failPrepare;
            photos->closeAfterPrepare = c.closeAfterPrepare;
        }
        actions->toggleSelection(photoMessage);
        actions->toggleSelection(idOf("после фото"));
        ASSERT_TRUE(openForward());
        ASSERT_TRUE(settle(actions->forwardingTo(carolId)).succeeded());
        EXPECT_EQ(notices.last(), "Не удалось переслать") << c.name;
        // The failed step ends the loop: the text after it is not forwarded either.
        EXPECT_TRUE(messages(a, carol.id).empty()) << c.name;
        if (photos) {
            EXPECT_EQ(photos->removed.size(), c.removed) << c.name;
            if (c.removed) {
                // The removed id must be that of the new copy. Removing the original's id would
                // take the photo from the chat it was forwarded from.
                EXPECT_EQ(photos->removed, photos->prepared) << c.name;
            }
        }
    }

    photos = std::make_shared<FakePhotos>();
    actions->toggleSelection(photoMessage);
    ASSERT_TRUE(openForward());
    ASSERT_TRUE(settle(actions->forwardingTo(carolId)).succeeded());
    EXPECT_EQ(notices.last(), "Переслано: carol");
    const auto queued = messages(a, carol.id);
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_EQ(photos->prepared.size(), 1u);
    // The queued message must point to the prepared copy, and the next check rules out the
    // original's id. Two messages sharing one id could not be deleted independently.
    EXPECT_EQ(queued[0].photoId(), photos->prepared[0]);
    EXPECT_NE(queued[0].photoId(), original);
    EXPECT_EQ(queued[0].photoCaption(), ""); // no caption: the placeholder is not taken as one
    EXPECT_EQ(queued[0].map().at("forwarded"), "Алиса");
    // Once the message is queued the copy belongs to it, so the cleanup used for failures must not
    // run.
    EXPECT_TRUE(photos->removed.empty());
}

TEST_F(ChatMessageActionsTest, SavingAPhotoSpeaksOnlyOfAWrittenFileOrAFailure)
{
    holdPosts();
    QueueOptions withPhoto;
    withPhoto.photo = photo();
    ASSERT_TRUE(settle(a.service->queueSend(bob.id, "подпись", withPhoto)).succeeded());
    send(a, bob.id, "текст");
    reload();
    // A photo with a caption is found by that caption, as its text.
    const auto id = idOf("подпись");
    struct Case
    {
        const char *name;
        bool locked;
        bool failSave;
        bool answer;
        QString notice;
    };
    // A written file and a failure each give one notice, and a cancelled save gives none. A
    // missing runtime and a failed write share the same wording.
    const std::vector<Case> cases {
        {"written", false, false, true, "Фотография сохранена"},
        {"cancelled", false, false, false, ""},
        {"write failed", false, true, true, "Не удалось сохранить фотографию"},
        {"no runtime", true, false, true, "Не удалось сохранить фотографию"},
    };
    for (const auto &c : cases) {
        notices.clear();
        photos = c.locked ? nullptr : std::make_shared<FakePhotos>();
        if (photos) {
            photos->failSave = c.failSave;
            photos->saveAnswer = c.answer;
        }
        // The task succeeds in the failing cases too: errors end as a notice and do not reach the
        // caller.
        ASSERT_TRUE(settle(actions->savingPhoto(id)).succeeded());
        EXPECT_EQ(notices, c.notice.isEmpty() ? QStringList {} : QStringList {c.notice}) << c.name;
    }
    // A closed runtime answers the availability check with no; nothing is said.
    photos = std::make_shared<FakePhotos>();
    photos->isClosed = true;
    notices.clear();
    ASSERT_TRUE(settle(actions->savingPhoto(id)).succeeded());
    // The 1 shows that the save did reach the check and was turned down there, not stopped earlier
    // for some other reason.
    EXPECT_EQ(photos->wantedAsked, 1);
    EXPECT_TRUE(notices.isEmpty());
    // A message without a photo saves nothing.
    photos = std::make_shared<FakePhotos>();
    ASSERT_TRUE(settle(actions->savingPhoto(idOf("текст"))).succeeded());
    // With no photo in the message the runtime's save is not reached at all, so the check is not
    // asked.
    EXPECT_EQ(photos->wantedAsked, 0);
}

} // namespace
