#pragma once

// The account's shared request-key state in memory: one state with its revision, sealed as plain
// Base64 so that tests can read what was written, with hooks for conflicts and odd answers.

#include "core/encoding/base64.h"
#include "features/contact_requests/application/request_key_sharing.h"

#include <functional>
#include <map>
#include <qcoro/qcorotimer.h>
#include <vector>

namespace contact_requests::test {

using Json = nlohmann::ordered_json;

// Sealing is Base64 of the JSON text, or, when `sealedSize` is set, that many bytes that stand
// for the record.
class PlainSeal final : public RequestKeySeal
{
public:
    std::int64_t generation() const override { return keyGeneration; }
    std::string seal(const std::string &, const Json &state) override
    {
        if (!sealedSize) {
            const std::string text = state.dump();
            return core::base64::encode(
                std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
        }
        std::vector<std::uint8_t> bytes(*sealedSize, 0);
        const auto number = stood.size();
        for (std::size_t i = 0; i < sizeof number && i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(number >> (8 * i));
        auto sealed = core::base64::encode(bytes);
        stood[sealed] = state;
        return sealed;
    }
    Json open(const std::string &, std::string_view sealed) override
    {
        if (const auto found = stood.find(std::string(sealed)); found != stood.end())
            return found->second;
        const auto bytes = core::base64::decode(sealed);
        return Json::parse(std::string(bytes->begin(), bytes->end()));
    }

    std::int64_t keyGeneration = 1;
    std::optional<std::size_t> sealedSize;
    std::map<std::string, Json> stood;
};

// The account's one shared state on the server, read and written with its revision.
class MemorySharing final : public RequestKeySharing
{
public:
    QCoro::Task<std::shared_ptr<RequestKeySeal>> key() override
    {
        std::shared_ptr<RequestKeySeal> key = seal;
        co_return key;
    }
    QCoro::Task<std::optional<SharedKeyState>> state(std::string) override
    {
        ++reads;
        if (slowReads)
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        std::optional<SharedKeyState> copy = held;
        co_return copy;
    }
    QCoro::Task<SharedKeyState> put(std::string peerId, std::int64_t generation,
        std::int64_t expectedRevision, std::string sealed) override
    {
        if (beforePut) {
            const auto interloper = std::move(beforePut);
            interloper();
        }
        ++puts;
        if (alwaysConflict || expectedRevision != (held ? held->revision : 0))
            throw SharedKeysConflict("revision moved on");
        held = SharedKeyState {peerId, generation, expectedRevision + 1, ++sequence, sealed};
        SharedKeyState answer = *held;
        if (alterAnswer)
            alterAnswer(answer);
        co_return answer;
    }

    Json content() const { return seal->open(held->peerId, held->sealed); }

    std::shared_ptr<PlainSeal> seal = std::make_shared<PlainSeal>();
    std::optional<SharedKeyState> held;
    std::int64_t sequence = 0;
    int reads = 0;
    int puts = 0;
    bool alwaysConflict = false;
    bool slowReads = false;
    std::function<void(SharedKeyState &)> alterAnswer;
    std::function<void()> beforePut;
};

} // namespace contact_requests::test
