#pragma once

// What the chat engine asks of the account's emergency trust when a peer declares its emergency
// identity in their chat. App gives it over the emergency area, so this area knows no emergency
// type: frames travel as the JSON they came in.

#include "features/chats/domain/chat_models.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace chats {

class ChatEmergencyTrust
{
public:
    virtual ~ChatEmergencyTrust() = default;
    // Pins the declaration frame the peer sent: true when pinned, false when the trust rules (or
    // the frame itself) refuse it for good. Any other failure leaves it for the next drain.
    virtual QCoro::Task<bool> accept(Json frame, std::string peer) = 0;
};

struct ChatEmergencyDeclarations
{
    // The frame's structural check of a declaration the peer sent.
    std::function<bool(const Json &frame, const std::string &peer)> valid;
    // The account's trust store, none while the PIN session cannot open it.
    std::function<QCoro::Task<std::shared_ptr<ChatEmergencyTrust>>()> trust;
    // After a declaration was pinned; its failures are ignored.
    std::function<void()> changed;
};

} // namespace chats
