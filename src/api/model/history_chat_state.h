// The encrypted shared state of one chat (GET and PUT /api/v1/history/chats/{peerId}/state) and
// the account's feed of chat-state changes (GET /api/v1/history/states?after=).
#pragma once

#include "api/model/field.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

// Carries a chat's encrypted state in three moves: reading it, writing it under an expected
// revision, and following the account's feed of changed states. The same state struct comes back
// from the single-chat calls and in the feed pages, wrapped in a response that pairs an optional
// payload with optional errors and an ok flag. The revision orders the writes of one chat, while
// the sequence places a state among the account's changes. Each struct lists its members by hand
// in kFields, so a new member needs an entry there too.
struct EncryptedChatState
{
    std::string peerId;
    // At least 1 in a checked state, as are revision and sequence, so a value left at its default
    // 0 is refused.
    std::int64_t keyGeneration = 0;
    std::int64_t revision = 0; // grows by exactly one with every accepted write
    std::int64_t sequence = 0; // position in the account's feed of chat-state changes
    std::string ciphertext;
    core::UtcTime updatedAt;

    bool operator==(const EncryptedChatState &) const = default;
    static constexpr std::string_view kName = "EncryptedChatState";
    static constexpr auto kFields = std::tuple {
        field<&EncryptedChatState::peerId>("peerId", Required),
        field<&EncryptedChatState::keyGeneration>("keyGeneration", Required),
        field<&EncryptedChatState::revision>("revision", Required),
        field<&EncryptedChatState::sequence>("sequence", Required),
        field<&EncryptedChatState::ciphertext>("ciphertext", Required),
        field<&EncryptedChatState::updatedAt>("updatedAt", Required),
    };
};

// The chat is named in the path, not in the body. A writer that last read revision 4 sends 4, and
// checkPutChatStateAnswer then accepts only a stored state at revision 5.
struct PutChatStateRequest
{
    std::int64_t keyGeneration = 0;
    std::int64_t expectedRevision = 0; // the revision the writer last read; 0 for none
    std::string ciphertext;

    bool operator==(const PutChatStateRequest &) const = default;
    static constexpr std::string_view kName = "PutChatStateRequest";
    static constexpr auto kFields = std::tuple {
        field<&PutChatStateRequest::keyGeneration>("keyGeneration", Required),
        field<&PutChatStateRequest::expectedRevision>("expectedRevision", Required),
        field<&PutChatStateRequest::ciphertext>("ciphertext", Required),
    };
};

struct ChatStateErrors
{
    // The flags start as a present false, not as none: the checks read both as false, but == tells
    // them apart.
    std::optional<bool> invalidState = false;
    std::optional<bool> keyChanged = false;
    std::optional<bool> revisionConflict = false;
    std::optional<bool> notFound = false;
    std::optional<bool> invalidCursor = false;
    std::optional<std::int64_t> currentRevision; // the stored revision, where the server tells

    bool operator==(const ChatStateErrors &) const = default;
    static constexpr std::string_view kName = "ChatStateErrors";
    static constexpr auto kFields = std::tuple {
        field<&ChatStateErrors::invalidState>("invalidState", Optional),
        field<&ChatStateErrors::keyChanged>("keyChanged", Optional),
        field<&ChatStateErrors::revisionConflict>("revisionConflict", Optional),
        field<&ChatStateErrors::notFound>("notFound", Optional),
        field<&ChatStateErrors::invalidCursor>("invalidCursor", Optional),
        field<&ChatStateErrors::currentRevision>("currentRevision", Optional),
    };
};

struct ChatStateResponse
{
    // checkChatStateAnswer needs a state and no errors object when ok is true; even an errors
    // object with all flags false makes it refuse.
    std::optional<EncryptedChatState> state;
    std::optional<ChatStateErrors> errors;
    bool ok = false;

    bool operator==(const ChatStateResponse &) const = default;
    static constexpr std::string_view kName = "ChatStateResponse";
    static constexpr auto kFields = std::tuple {
        field<&ChatStateResponse::state>("state", Optional),
        field<&ChatStateResponse::errors>("errors", Optional),
        field<&ChatStateResponse::ok>("ok", Required),
    };
};

// Changed states after a cursor, in ascending sequence.
struct ChatStatesPage
{
    std::vector<EncryptedChatState> states;
    // With after = 10 and states at 12 and 15 this must be 15; gaps between sequences are fine,
    // repeats are not.
    std::int64_t nextCursor = 0;
    bool hasMore = false;

    bool operator==(const ChatStatesPage &) const = default;
    static constexpr std::string_view kName = "ChatStatesPage";
    static constexpr auto kFields = std::tuple {
        field<&ChatStatesPage::states>("states", Required),
        field<&ChatStatesPage::nextCursor>("nextCursor", Required),
        field<&ChatStatesPage::hasMore>("hasMore", Required),
    };
};

struct ChatStatesPageResponse
{
    std::optional<ChatStatesPage> page;
    // checkChatStatesAnswer reads none of these flags: an errors object of whatever content
    // refuses the page.
    std::optional<ChatStateErrors> errors;
    bool ok = false;

    bool operator==(const ChatStatesPageResponse &) const = default;
    static constexpr std::string_view kName = "ChatStatesPageResponse";
    static constexpr auto kFields = std::tuple {
        field<&ChatStatesPageResponse::page>("page", Optional),
        field<&ChatStatesPageResponse::errors>("errors", Optional),
        field<&ChatStatesPageResponse::ok>("ok", Required),
    };
};

using EncryptedChatStateBuilder = Builder<EncryptedChatState>;
using PutChatStateRequestBuilder = Builder<PutChatStateRequest>;
using ChatStateErrorsBuilder = Builder<ChatStateErrors>;
using ChatStateResponseBuilder = Builder<ChatStateResponse>;
using ChatStatesPageBuilder = Builder<ChatStatesPage>;
using ChatStatesPageResponseBuilder = Builder<ChatStatesPageResponse>;

} // namespace api
