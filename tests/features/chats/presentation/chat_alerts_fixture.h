// The chat screen over a fake alert source whose deletions the test scripts.
#pragma once

#include "chat_screen_fixture.h"
#include "features/chats/application/chat_alerts.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace chats::test {

// The fake is one shared object, so the screen and the test work on the same instance.
// `removalFails` is read at each deletion, so a test can change it midway.
class ChatAlertsTest : public ChatScreenTest
{
protected:
    void SetUp() override
    {
        ChatScreenTest::SetUp();
        alerts->remove = [this](std::string id) { return removeNow(std::move(id)); };
        container->overrideWith(chatAlertsProvider, [this](core::state::Ref &) { return alerts; });
    }

    QCoro::Task<void> removeNow(std::string id)
    {
        // Recorded before the failure check, so a refused deletion still shows up as asked for.
        removed.push_back(id);
        if (removalFails)
            throw std::runtime_error("the shared store refused");
        co_return;
    }

    std::shared_ptr<ChatAlerts> alerts = std::make_shared<ChatAlerts>();
    std::vector<std::string> removed;
    bool removalFails = false;
};

} // namespace chats::test
