#pragma once

// What the history gateway hands back: checked copies of the server's answers, in the app's own
// types. Ids are as the server sent them (either letter case); `updatedAt` is not carried.

#include "core/crypto/secret_bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace history {

struct ChatStateWire
{
    std::string peerId;
    std::int64_t keyGeneration = 0;
    std::int64_t revision = 0;
    std::int64_t sequence = 0;
    std::string ciphertext;
    bool operator==(const ChatStateWire &) const = default;
};

struct ChatStatesPageWire
{
    std::vector<ChatStateWire> states;
    std::int64_t nextCursor = 0;
    bool hasMore = false;
    bool operator==(const ChatStatesPageWire &) const = default;
};

struct HistoryRecordWire
{
    std::string recordId;
    std::string peerId;
    std::int64_t keyGeneration = 0;
    std::int64_t revision = 0;
    std::int64_t sequence = 0;
    std::int64_t createdSequence = 0; // the server's, or `sequence` when it sent none
    std::string ciphertext;
    std::optional<std::string> photoId;
    bool operator==(const HistoryRecordWire &) const = default;
};

struct HistoryPageWire
{
    std::vector<HistoryRecordWire> records;
    std::int64_t nextCursor = 0;
    bool hasMore = false;
    std::optional<std::int64_t> latestSequence;
    bool operator==(const HistoryPageWire &) const = default;
};

struct HistoryDeletionEntry
{
    std::string recordId;
    std::string peerId;
    std::int64_t sequence = 0;
    bool operator==(const HistoryDeletionEntry &) const = default;
};

struct HistoryDeletionPage
{
    std::vector<HistoryDeletionEntry> entries;
    std::int64_t nextCursor = 0;
    bool hasMore = false;
    bool operator==(const HistoryDeletionPage &) const = default;
};

// The server's half of what unwraps the history key, for one generation.
struct HistoryShare
{
    std::int64_t generation = 0;
    core::SecretBytes share; // 32 bytes
};

} // namespace history
