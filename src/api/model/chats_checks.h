// Whole-answer checks of the chat area. Records check only presence and JSON kinds; these
// functions judge what the server sent (identifiers, ranges, page sizes, consecutive sequence
// numbers) and refuse an answer as a whole when any part of it fails, so that nothing of a bad
// page is ever stored.
#pragma once

#include "api/model/chats_list.h"
#include "api/model/chats_messages.h"
#include "core/failure/failure.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace api {

// An answer of the chat area refused as a whole: the message is ready for the user, the code
// names the check that failed.
class ChatAnswerRefused : public core::Failure
{
public:
    using core::Failure::Failure;
};

inline constexpr std::size_t kMaxChatSummaries = 500;
inline constexpr std::size_t kMaxMessagesPerPage = 100;
inline constexpr std::size_t kMaxCiphertextUnits = 32768; // UTF-16 code units

// The chat list of an answer that must be ok: at most 500 summaries, each with lower-case ids and
// every sequence and count within 0..lastSequence.
std::vector<ChatSummary> checkChatList(const std::optional<ChatListResponse> &answer);

// One page of a chat's messages fetched after `after`: at most 100 messages numbered after + 1,
// after + 2, ... without a gap, each from the peer or the account itself, of Signal type 2 or 3,
// with a ciphertext of at most 32768 units that is canonical Base64 for a live message and empty
// for a deleted or purged one; nextCursor is the last sequence (or `after` for an empty page,
// which may not claim more).
const MessagesResponse &checkMessagesPage(const MessagesResponse &page, std::string_view peerId,
    std::string_view ownId, std::int64_t after);

// The UTF-16 length of a UTF-8 text, as limits on texts count it.
std::size_t utf16Length(std::string_view utf8);

} // namespace api
