// Shared setup of the roster and media-epoch tests: accounts with Signal identities and one call
// crypto on a clock the test moves.
#pragma once

#include "features/calls/crypto/call_crypto.h"
#include "features/calls/domain/call_failure.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <sigproto/keys.h>
#include <string>
#include <vector>

namespace calls::test {

using Bytes = std::vector<std::uint8_t>;

// Lower-case ids in ascending order: kAnna < kBoris < kVera < kGleb < kDina.
const std::string kGroupId = "5a0c3e1f-7b2d-4c6e-9f8a-1b2c3d4e5f60";
const std::string kAnna = "11111111-2222-4333-8444-555555555555";
const std::string kBoris = "22222222-3333-4444-9555-666666666666";
const std::string kVera = "33333333-4444-4555-a666-777777777777";
const std::string kGleb = "44444444-5555-4666-b777-888888888888";
const std::string kDina = "55555555-6666-4777-8888-999999999999";
const std::string kUpdateId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::int64_t kNow = 1'800'000'000'000;

struct Identity
{
    Bytes pair;
    Bytes publicKey;

    static Identity make()
    {
        sigproto::SystemRng rng;
        const auto identity = sigproto::IdentityKeyPair::generate(rng);
        const auto serialized = identity.serialize();
        return {Bytes(serialized.view().begin(), serialized.view().end()),
            identity.public_key().serialize()};
    }
};

struct GroupCryptoFixture
{
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kNow);
    CallCrypto crypto {[now = now] { return *now; }};
    std::map<std::string, Identity> people {{kAnna, Identity::make()}, {kBoris, Identity::make()},
        {kVera, Identity::make()}, {kGleb, Identity::make()}, {kDina, Identity::make()}};

    const Bytes &pair(const std::string &id) { return people.at(id).pair; }
    const Bytes &pub(const std::string &id) { return people.at(id).publicKey; }
    void passSeconds(std::int64_t seconds) { *now += seconds * 1000; }
};

// The message of the CallFailure a step throws, or none when it succeeds.
inline std::optional<std::string> failureOf(const std::function<void()> &step)
{
    try {
        step();
    } catch (const CallFailure &e) {
        return e.message();
    } catch (const std::exception &e) {
        return std::string("not a call failure: ") + e.what();
    }
    return std::nullopt;
}

} // namespace calls::test
