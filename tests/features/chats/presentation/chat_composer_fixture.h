// The composer over Alice's real chat controller with Bob on the stand-in server; the settings,
// the typing signal, link previews, the clock and the photo runtime are fakes the tests steer.
#pragma once

#include "application/chat_engine_fixture.h"
#include "features/chats/application/chat_controller.h"
#include "features/chats/presentation/chat_composer_model.h"

#include <QSignalSpy>
#include <QTest>

namespace chats::test {

template <typename T> QCoro::Task<T> ready(T value)
{
    co_return value;
}

inline QCoro::Task<void> nothing()
{
    co_return;
}

// The photo runtime: answers `descriptor` to every prepare, and closes when told.
class FakePhotos final : public ComposerPhotos
{
public:
    bool isClosed() const override { return m_closed; }
    void close()
    {
        m_closed = true;
        emit closed();
    }
    QCoro::Task<Json> prepare(PickedPhoto bytes) override
    {
        preparedSizes.push_back(bytes.size());
        if (closeOnPrepare)
            close();
        return ready(descriptor);
    }
    QCoro::Task<void> release(std::string photoId) override
    {
        released.push_back(photoId);
        return nothing();
    }
    QObject *composePage(std::vector<PickedPhoto> photos, Send sendOne, QObject *parent) override
    {
        pages.push_back(std::move(photos));
        send = std::move(sendOne);
        return new QObject(parent);
    }

    Json descriptor;
    bool closeOnPrepare = false;
    std::vector<std::size_t> preparedSizes;
    std::vector<std::string> released;
    std::vector<std::vector<PickedPhoto>> pages;
    Send send;

private:
    bool m_closed = false;
};

class ChatComposerTest : public TwoContactsTest
{
protected:
    void SetUp() override
    {
        TwoContactsTest::SetUp();
        controller = makeController();
        ASSERT_TRUE(settle(controller->run()).succeeded());
        ASSERT_TRUE(controller->state().view.canSend);
    }

    // The engines stop with the test: a queued photo keeps retrying and would reach the
    // controller of a test that is gone.
    void TearDown() override
    {
        // The page's sender holds the runtime that keeps it here: a cycle that would outlive
        // the test.
        photos->send = nullptr;
        if (controller)
            controller->dispose();
        for (auto *d : {&a, &b}) {
            if (d->service)
                stop(*d);
        }
        ChatEngineTest::TearDown();
    }

    std::shared_ptr<ChatController> makeController()
    {
        auto host = quietControllerHost(a);
        host.service = [this] {
            // Runs while the composer awaits the controller, before anything is queued.
            if (auto meanwhile = std::exchange(whileQueueing, nullptr))
                meanwhile();
            return a.service;
        };
        host.onScreen = [](const std::string &) { return true; };
        host.sendReadReceipts = [] { return true; };
        host.invalidatePreviews = [] {};
        return attachedController(a, bob.id, std::move(host));
    }

    ChatComposerHost host()
    {
        ChatComposerHost h;
        h.sendTyping = [this] { return typingOn; };
        h.sendLinkPreviews = [this] { return automaticPreviews; };
        h.service = [this] { return ready(a.service); };
        h.invalidatePreviews = [this] { ++invalidated; };
        h.typing = [this](std::string peer) {
            typings.push_back({peer, clock});
            return nothing();
        };
        h.fetchPreview = [this](QString url) {
            fetched.push_back(url);
            return ready(previewAnswer);
        };
        h.nowMicros = [this] { return clock; };
        h.photos = [this]() -> QCoro::Task<std::shared_ptr<ComposerPhotos>> {
            return openPhotos(photos, photosFailure);
        };
        h.clipboardImage = [this] { return ready(clipboard); };
        h.pick = [this](std::function<QCoro::Task<QStringList>()> select,
                     std::function<bool()> active) { return pickFiles(select, active, this); };
        return h;
    }

    static QCoro::Task<std::shared_ptr<ComposerPhotos>> openPhotos(
        std::shared_ptr<FakePhotos> runtime, std::exception_ptr failure)
    {
        if (failure)
            std::rethrow_exception(failure);
        co_return runtime;
    }

    static QCoro::Task<std::vector<PickedPhoto>> pickFiles(
        std::function<QCoro::Task<QStringList>()> select, std::function<bool()> active,
        ChatComposerTest *test)
    {
        test->chosenFiles = co_await select();
        if (test->closeWhilePicking)
            test->photos->close();
        test->stillWanted = active();
        if (test->chosenFiles.isEmpty())
            co_return std::vector<PickedPhoto> {};
        std::vector<PickedPhoto> copy = test->picked; // QCoro moves from a returned member
        co_return copy;
    }

    // Alice's composer for her chat with Bob, once its draft was read.
    std::unique_ptr<ChatComposerModel> composer()
    {
        auto made = std::make_unique<ChatComposerModel>(
            controller, bob.id, QStringLiteral("Боб"), host());
        EXPECT_TRUE(spinUntil([&] { return made->draftLoaded(); }));
        return made;
    }

    std::string storedDraft()
    {
        auto outcome = settle(a.service->draft(bob.id));
        return outcome.succeeded() ? *outcome.value : "<failed>";
    }

    // Alice's visible messages, oldest first.
    std::vector<LocalMessage> shown() const
    {
        std::vector<LocalMessage> out;
        for (const auto &m : controller->state().view.messages) {
            if (m.visible())
                out.push_back(m);
        }
        return out;
    }

    // Bob writes to Alice and her controller shows it; its id.
    std::string fromBob(const std::string &text)
    {
        send(b, alice.id, text);
        EXPECT_TRUE(sentAll(b, alice.id));
        settle(controller->run(false));
        return shown().empty() ? std::string() : shown().back().id();
    }

    // One message the server refuses for a changed consent, which pauses the chat's queue.
    void pausedMessage(const std::string &text)
    {
        const QString posts = QString::fromStdString("/api/v1/chats/" + bob.id + "/messages");
        server().answerNext("POST", posts, 200,
            QJsonObject {{"ok", false}, {"errors", QJsonObject {{"consentChanged", true}}}}, 1);
        send(a, bob.id, text);
        EXPECT_TRUE(spinUntil([&] {
            for (const auto &m : messages(a, bob.id)) {
                if (m.pending() && m.paused())
                    return !a.service->draining(bob.id);
            }
            return false;
        }));
        settle(controller->run(false));
    }

    // Alice's own message, queued through the controller; its id.
    std::string own(const std::string &text)
    {
        EXPECT_TRUE(*settle(controller->enqueue(text)).value);
        return shown().back().id();
    }

    std::shared_ptr<ChatController> controller;

    std::function<void()> whileQueueing;
    bool typingOn = true;
    bool automaticPreviews = false;
    int invalidated = 0;
    std::int64_t clock = 1000000000;
    std::vector<std::pair<std::string, std::int64_t>> typings;
    std::vector<QString> fetched;
    std::optional<LinkPreview> previewAnswer;

    std::shared_ptr<FakePhotos> photos = std::make_shared<FakePhotos>();
    std::exception_ptr photosFailure;
    std::optional<PickedPhoto> clipboard;
    std::vector<PickedPhoto> picked;
    QStringList chosenFiles;
    bool closeWhilePicking = false;
    bool stillWanted = true;
};

} // namespace chats::test
