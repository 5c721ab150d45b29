#pragma once

// Alice and Bob over the stand-in server with scripted call media, Bob's root view in a window of
// its own: ringing, answering and ending his calls, and where his keyboard is.

#include "../features/calls/screens/group_call_fakes.h"
#include "chat_walk.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/storage/key_value_store_provider.h"
#include "fake_call_media.h"
#include "features/accounts/data/secure_account_store.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/media/media_devices.h"
#include "features/settings/application/settings_controller.h"
#include "features/settings/application/settings_providers.h"

#include <QJsonArray>
#include <algorithm>

namespace app::test {

inline const QByteArray kApp = R"(
import QtQuick
import App.Root
Item {
    property RootController controller
    ZemaroApp { objectName: "app"; anchors.fill: parent; controller: parent.controller }
})";

// The name of the item that holds the keyboard.
inline QString focusedName(QmlScene &scene)
{
    auto *focused = scene.window().activeFocusItem();
    return focused ? focused->objectName() : QStringLiteral("<none>");
}

// Tab, a bounded number of times, until the keyboard is on the item called `name`.
inline bool tabTo(QmlScene &scene, const char *name)
{
    for (int i = 0; i < 24 && focusedName(scene) != QLatin1String(name); ++i)
        scene.press(Qt::Key_Tab);
    return focusedName(scene) == QLatin1String(name);
}

// A named item among the visual children of `from`.
inline QQuickItem *within(QQuickItem *from, const QString &name, int depth = 0)
{
    if (!from || depth > 64)
        return nullptr;
    for (QQuickItem *child : from->childItems()) {
        if (child->objectName() == name)
            return child;
        if (auto *found = within(child, name, depth + 1))
            return found;
    }
    return nullptr;
}

class CallOverlayAppTest : public ChatWalkTest
{
protected:
    void SetUp() override
    {
        ChatWalkTest::SetUp();
        server().control("POST", "/calls/relay",
            QJsonObject {{"urls", QJsonArray {"turn:127.0.0.1:3478"}}, {"secret", "relay-secret"},
                {"ttlSeconds", 600}});
    }

    // Alice and Bob, friends, each in a program of their own that can call.
    void callingFriends()
    {
        aliceAccount = signUp("alice");
        bobAccount = signUp("bob");
        befriend(aliceAccount, bobAccount);
        alice = caller(aliceAccount);
        bob = caller(bobAccount);
    }
    // Bob's group call screens, shown as the test sets them.
    std::shared_ptr<calls::test::FakeGroupPort> bobsGroupScreens()
    {
        const auto group = std::make_shared<calls::test::FakeGroupPort>();
        bob->c().overrideWithValue<calls::GroupCallScreenPort>(
            calls::groupCallScreenPortProvider, group);
        return group;
    }

    // Before the controller is first read: scripted media and a host that takes every request.
    // The account is in the keychain, as after a start of the program, so the root view shows
    // its home and its PIN gate.
    std::unique_ptr<Person> caller(const api::test::TestAccount &account)
    {
        auto p = person(account);
        const auto keychain = p->c().read(core::secureKeyValueStoreProvider);
        accounts::SecureAccountStore store(keychain, keychain);
        EXPECT_TRUE(settle(store.save(*p->c().read(accounts::activeAccountProvider))).succeeded());
        p->c().invalidate(accounts::accountControllerProvider);
        EXPECT_TRUE(
            spinUntil([&] { return p->root->rootModel()->home() == RootViewModel::Home::Home; }));

        auto &media = this->media[p.get()];
        p->c().overrideWithValue(calls::callMediaFactoryProvider,
            std::make_shared<calls::CallMediaFactory>(
                [&media](std::vector<calls::IceServerConfig>,
                    bool) -> QCoro::Task<std::shared_ptr<calls::CallMedia>> {
                    auto m = std::make_shared<FakeCallMedia>("v=0 offer m=audio");
                    media.push_back(m);
                    co_return m;
                }));
        for (const char *channel : {"zemaro/call_device", "zemaro/call_sounds"}) {
            p->host.handle(QString::fromLatin1(channel),
                [](const QString &, const QVariant &, core::ChannelReplyCallback reply) {
                    reply(core::ChannelReply::success());
                });
        }
        return p;
    }

    static void largestText(Person &p)
    {
        const auto settings = p.c().read(settings::settingsControllerProvider);
        auto next = settings->settings();
        next.textScale = settings::textScaleOptions.back().value;
        EXPECT_TRUE(settle(settings->update(next)).succeeded());
    }

    static void show(Person &p, QSize size)
    {
        p.scene = std::make_unique<QmlScene>(
            kApp, size, QVariantMap {{"controller", QVariant::fromValue(p.root.get())}});
        p.scene->settleLayout();
    }

    static QObject *app(Person &p) { return p.scene->root()->findChild<QObject *>("app"); }

    // A screen the overlay hid and showed again leaves its old item behind until it is deleted
    // later: any shown item of the name counts.
    static bool shows(Person &p, const char *name)
    {
        p.scene->settleLayout();
        const auto items = p.scene->root()->findChildren<QQuickItem *>(QString::fromLatin1(name));
        if (std::any_of(items.begin(), items.end(), [](QQuickItem *i) { return i->isVisible(); }))
            return true;
        if (auto *item = p.item(name))
            return item->isVisible();
        auto *popup = p.popup(name);
        return popup && popup->property("visible").toBool();
    }

    // Alice calls Bob; his controller takes the call up as the "call.incoming" event would.
    void ring(bool video = false)
    {
        const auto aliceCalls = alice->c().read(calls::callControllerProvider);
        const auto bobCalls = bob->c().read(calls::callControllerProvider);
        core::detach(aliceCalls->start(bob->account.id, "Боб", video));
        ASSERT_TRUE(spinUntil([&] { return phaseOf(*alice) == calls::CallPhase::ringing; }));
        core::detach(bobCalls->checkIncoming());
        ASSERT_TRUE(spinUntil([&] { return phaseOf(*bob) == calls::CallPhase::incoming; }));
    }

    // Bob answers on his screen and his media connects.
    void answer()
    {
        auto &opened = media[bob.get()];
        const auto before = opened.size();
        bob->scene->click(bob->item("callAnswerButton"));
        ASSERT_TRUE(spinUntil([&] { return opened.size() > before; }));
        media[bob.get()].back()->connect(calls::MediaConnection::connected);
        ASSERT_TRUE(spinUntil([&] { return phaseOf(*bob) == calls::CallPhase::active; }));
    }

    // Bob hangs up and closes the ended screen; Alice's side is cleared too.
    void hangUpAndClose()
    {
        bob->scene->click(bob->item("callHangUpButton"));
        ASSERT_TRUE(spinUntil([&] { return phaseOf(*bob) == calls::CallPhase::ended; }));
        bob->scene->click(bob->item("callCloseButton"));
        EXPECT_FALSE(shows(*bob, "callScreen"));
        // Alice has no event connection here to learn of the end: she hangs up too.
        const auto aliceCalls = alice->c().read(calls::callControllerProvider);
        settle(aliceCalls->hangUp());
        aliceCalls->dismiss();
        ASSERT_TRUE(spinUntil([&] { return !aliceCalls->session(); }));
    }

    // Types into whatever holds the keyboard and reads the text of the named field.
    static QString typeWithoutClick(Person &p, const char *name, const QString &text)
    {
        p.activate();
        p.scene->keys(text);
        auto *item = p.item(name);
        return item ? item->property("text").toString() : QStringLiteral("<missing>");
    }

    // Opens the chat with `peer` as a page, empties its composer's field and gives the page; null
    // when it did not open.
    QQuickItem *openChatWith(Person &p, const api::test::TestAccount &peer)
    {
        const QVariantMap map {{"id", QString::fromStdString(peer.id)}, {"title", "Алиса"},
            {"nickname", QString::fromStdString(peer.nickname)}, {"displayName", "Алиса"},
            {"avatarId", QString()}};
        QMetaObject::invokeMethod(app(p), "openChat", Q_ARG(QVariant, map));
        auto *navigator = p.item("navigator");
        if (!spinUntil([&] {
                return navigator->property("depth").toInt() == 2
                    && !navigator->property("busy").toBool();
            }))
            return nullptr;
        auto *page = navigator->property("currentItem").value<QQuickItem *>();
        QQuickItem *field = nullptr;
        if (!page || !spinUntil([&] {
                field = within(page, QStringLiteral("composerInput"));
                return field && field->isVisible();
            }))
            return nullptr;
        field->setProperty("text", QString());
        return page;
    }

    // Bob's window of that size at his chat with Alice, the keyboard in its field; gives the
    // page, null when it did not get there.
    QQuickItem *bobInChatWith(const api::test::TestAccount &aliceAccount, QSize size)
    {
        show(*bob, size);
        if (!spinUntil([&] { return shows(*bob, "contactsScreen"); }))
            return nullptr;
        auto *page = openChatWith(*bob, aliceAccount);
        if (!page)
            return nullptr;
        auto *field = within(page, QStringLiteral("composerInput"));
        bob->activate();
        return spinUntil([&] { return field->hasActiveFocus(); }) ? page : nullptr;
    }

    // Ends the one-to-one call on both sides without a screen of Alice's.
    void endOnBothSides()
    {
        for (auto *p : {bob.get(), alice.get()}) {
            const auto controller = p->c().read(calls::callControllerProvider);
            settle(controller->hangUp());
            controller->dismiss();
            ASSERT_TRUE(spinUntil([&] { return !controller->session(); }));
        }
    }

    static std::optional<calls::CallPhase> phaseOf(Person &p)
    {
        const auto session = p.c().read(calls::callControllerProvider)->session();
        return session ? std::optional(session->phase) : std::nullopt;
    }

    void shot(Person &p, const char *name, QSize size)
    {
        p.shot(QStringLiteral("%1_%2").arg(QLatin1String(name)).arg(size.width()).toUtf8());
    }

    std::map<Person *, std::vector<std::shared_ptr<FakeCallMedia>>> media;
    // Set by callingFriends().
    api::test::TestAccount aliceAccount;
    api::test::TestAccount bobAccount;
};

inline const QSize kSizes[] = {QSize(360, 640), QSize(1024, 720)};

} // namespace app::test
