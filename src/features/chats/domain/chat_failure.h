#pragma once

#include "core/failure/failure.h"

#include <optional>
#include <string>

namespace chats {

// The chat engine's failure: a ready Russian sentence, plus whether the outgoing message stays
// stored for a retry (saved), whether the chat cannot go on until something outside it changes
// (blocking), and the outgoing message the failure was already counted on.
class ChatFailure : public core::Failure
{
public:
    static constexpr std::uint32_t kSaved = 1;
    static constexpr std::uint32_t kBlocking = 2;

    explicit ChatFailure(std::string message, bool saved = false, bool blocking = false,
        std::optional<std::string> messageId = std::nullopt, std::string code = "chat")
        : core::Failure(
            std::move(message), std::move(code), (saved ? kSaved : 0) | (blocking ? kBlocking : 0))
        , m_messageId(std::move(messageId))
    { }

    bool saved() const { return hasFlag(kSaved); }
    bool blocking() const { return hasFlag(kBlocking); }
    const std::optional<std::string> &messageId() const { return m_messageId; }

private:
    std::optional<std::string> m_messageId;
};

// A message that will never decrypt or validate: receiving records it as unreadable and goes on.
// Kept apart from ChatFailure so that transient failures can never be mistaken for it.
class PermanentMessageFailure : public ChatFailure
{
public:
    PermanentMessageFailure(std::string message, std::string code, std::string messageId)
        : ChatFailure(std::move(message), false, false, std::move(messageId), std::move(code))
    { }
};

// The shared chat state was changed by another device: reload and try again.
class SharedStateConflict : public core::Failure
{
public:
    SharedStateConflict()
        : core::Failure("Состояние чата изменено другим устройством.", "history_conflict")
    { }
};

} // namespace chats
