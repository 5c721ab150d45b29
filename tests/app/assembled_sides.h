#pragma once

// Accounts each on a device of its own, assembled as App assembles them over the stand-in
// server, for tests that drive the chat holders without screens.

#include "application/chat_engine_fixture.h"
#include "assembled_account.h"
#include "core/state/container.h"
#include "features/chats/application/chat_providers.h"
#include "features/chats/application/chat_service.h"
#include "features/pin/application/pin_providers.h"
#include "host_double.h"

#include <QTemporaryDir>

namespace app::test {

// One device of one account: its own container, keychain, chat directory and host.
struct Side
{
    api::test::TestAccount account;
    QTemporaryDir directory;
    testing_support::HostDouble host;
    std::unique_ptr<core::state::Container> container = std::make_unique<core::state::Container>();

    core::state::Container &c() { return *container; }
    std::shared_ptr<pin::PinSessionController> pins() { return c().read(pin::pinSessionProvider); }
    void unlock() { pins()->unlock(account.id, std::nullopt, std::nullopt); }
};

class AssembledSidesTest : public chats::test::ChatEngineTest
{
protected:
    // `active` false leaves the account pending, as before its activation.
    std::unique_ptr<Side> side(const api::test::TestAccount &account, bool active = true)
    {
        auto s = std::make_unique<Side>();
        s->account = account;
        assembleAccount(s->c(), s->host, s->directory.path(), account, client(), active);
        return s;
    }

    static std::shared_ptr<chats::ChatService> service(Side &s)
    {
        auto built = settle(
            core::state::settledValue(s.c(), chats::chatServiceProvider), std::chrono::seconds(30));
        EXPECT_TRUE(built.succeeded()) << chats::test::failureText(built.error);
        return built.succeeded() ? *built.value : nullptr;
    }
};

} // namespace app::test
