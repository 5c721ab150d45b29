// Benchmark of our Signal library against libsignal 0.103.0 (through Node) in one run: 10,000
// messages through one session, Kyber1024 key generation, encapsulation and decapsulation, the
// session set-up steps that carry them, and a PreKey message that skips nearly the most keys
// allowed. Prints each measure for both and our time over theirs. Not a test: run it by hand (see
// the library's README).
#include "kem/kyber.h"
#include "kem/mlkem768.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sigproto/in_memory_store.h>
#include <sigproto/kem.h>
#include <sigproto/session.h>
#include <string>

using namespace sigproto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 10000;
constexpr int kKyber = 300;
constexpr int kSessions = 100;
constexpr int kFarCounter = 24999; // just under the forward-jump limit
constexpr int kFarRounds = 3;
constexpr Timestamp kNow {1'760'000'000'000};

double micros_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Party
{
    Party(const std::string &name, std::uint32_t registration, Rng &rng)
        : address(name, 1)
        , store(IdentityKeyPair::generate(rng), registration)
    { }
    ProtocolAddress address;
    InMemorySignalStore store;
    PreKeyStores stores() { return {store, store, store, store, store}; }
};

PreKeyBundle publish(Party &p, Rng &rng)
{
    return p.store.publish_pre_keys(1, kNow, rng);
}

std::string uuid(int n)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08d-dcc3-4d11-975f-74d61598733f", n);
    return buf;
}

nlohmann::json measure_ours()
{
    SystemRng rng;
    nlohmann::json out;
    {
        Party alice(uuid(1), 1, rng), bob(uuid(2), 2, rng);
        process_prekey_bundle(
            publish(bob, rng), bob.address, alice.address, alice.store, alice.store, kNow, rng);
        const Bytes payload(100, 7);
        const auto start = Clock::now();
        for (int i = 0; i < kMessages; ++i) {
            Party &from = (i / 10) % 2 == 0 ? alice : bob;
            Party &to = (i / 10) % 2 == 0 ? bob : alice;
            const auto m
                = encrypt(payload, to.address, from.address, from.store, from.store, kNow, rng);
            (void)decrypt(m, from.address, to.address, to.stores(), rng);
        }
        out["messages_us"] = micros_since(start);
    }
    {
        std::vector<KemKeyPair> pairs;
        auto start = Clock::now();
        for (int i = 0; i < kKyber; ++i)
            pairs.push_back(KemKeyPair::generate(rng));
        out["kyber_keygen_us"] = micros_since(start) / kKyber;
        std::vector<KemEncapsulation> encs;
        start = Clock::now();
        for (const auto &p : pairs)
            encs.push_back(p.public_key().encapsulate(rng));
        out["kyber_encaps_us"] = micros_since(start) / kKyber;
        start = Clock::now();
        for (int i = 0; i < kKyber; ++i)
            (void)pairs[static_cast<std::size_t>(i)].secret_key().decapsulate(
                encs[static_cast<std::size_t>(i)].ciphertext);
        out["kyber_decaps_us"] = micros_since(start) / kKyber;
    }
    {
        // ML-KEM-768 as the post-quantum ratchet runs it (encapsulation in its two halves), and
        // ML-KEM-1024 on the same core, against PQClean.
        namespace kem = sigproto::detail::kem;
        std::vector<kem::mlkem768::Keys> keys;
        SecretBytes seed(64), m(32);
        auto start = Clock::now();
        for (int i = 0; i < kKyber; ++i) {
            rng.fill(seed.span());
            keys.push_back(kem::mlkem768::generate(seed.view()));
        }
        out["mlkem768_keygen_us"] = micros_since(start) / kKyber;
        std::vector<std::pair<Bytes, Bytes>> cts;
        start = Clock::now();
        for (const auto &k : keys) {
            rng.fill(m.span());
            auto first = kem::mlkem768::encapsulate1(k.header, m.view());
            cts.emplace_back(std::move(first.ciphertext1),
                kem::mlkem768::encapsulate2(k.encapsulation_key, first.state.view()));
        }
        out["mlkem768_encaps_us"] = micros_since(start) / kKyber;
        start = Clock::now();
        for (int i = 0; i < kKyber; ++i) {
            const auto n = static_cast<std::size_t>(i);
            (void)kem::mlkem768::decapsulate(
                keys[n].decapsulation_key.view(), cts[n].first, cts[n].second);
        }
        out["mlkem768_decaps_us"] = micros_since(start) / kKyber;

        constexpr kem::Params kMlKem1024 {4, 2, 2, 11, 5, kem::Variant::Fips203};
        std::vector<Bytes> pks(kKyber, Bytes(kMlKem1024.public_key_bytes()));
        std::vector<SecretBytes> sks;
        start = Clock::now();
        for (auto &pk : pks) {
            rng.fill(seed.span());
            sks.emplace_back(kMlKem1024.secret_key_bytes());
            kem::kem_keypair(
                kMlKem1024, seed.view().first(32), seed.view().last(32), pk, sks.back().span());
        }
        out["mlkem1024_keygen_us"] = micros_since(start) / kKyber;
        std::vector<Bytes> ciphertexts(kKyber, Bytes(kMlKem1024.ciphertext_bytes()));
        SecretBytes ss(32);
        start = Clock::now();
        for (int i = 0; i < kKyber; ++i) {
            const auto n = static_cast<std::size_t>(i);
            rng.fill(m.span());
            kem::kem_encapsulate(kMlKem1024, pks[n], m.view(), ciphertexts[n], ss.span());
        }
        out["mlkem1024_encaps_us"] = micros_since(start) / kKyber;
        start = Clock::now();
        for (int i = 0; i < kKyber; ++i) {
            const auto n = static_cast<std::size_t>(i);
            kem::kem_decapsulate(kMlKem1024, sks[n].view(), ciphertexts[n], ss.span());
        }
        out["mlkem1024_decaps_us"] = micros_since(start) / kKyber;
    }
    {
        std::vector<std::unique_ptr<Party>> alices, bobs;
        std::vector<PreKeyBundle> bundles;
        for (int i = 0; i < kSessions; ++i) {
            alices.push_back(std::make_unique<Party>(uuid(5000 + i), 4, rng));
            bobs.push_back(std::make_unique<Party>(uuid(1000 + i), 3, rng));
            bundles.push_back(publish(*bobs.back(), rng));
        }
        auto start = Clock::now();
        for (int i = 0; i < kSessions; ++i)
            process_prekey_bundle(bundles[static_cast<std::size_t>(i)],
                bobs[static_cast<std::size_t>(i)]->address,
                alices[static_cast<std::size_t>(i)]->address,
                alices[static_cast<std::size_t>(i)]->store,
                alices[static_cast<std::size_t>(i)]->store, kNow, rng);
        out["bundle_us"] = micros_since(start) / kSessions;
        std::vector<CiphertextMessage> first;
        for (int i = 0; i < kSessions; ++i) {
            auto &a = *alices[static_cast<std::size_t>(i)];
            first.push_back(encrypt(Bytes(100, 0), bobs[static_cast<std::size_t>(i)]->address,
                a.address, a.store, a.store, kNow, rng));
        }
        start = Clock::now();
        for (int i = 0; i < kSessions; ++i) {
            auto &b = *bobs[static_cast<std::size_t>(i)];
            (void)decrypt(first[static_cast<std::size_t>(i)],
                alices[static_cast<std::size_t>(i)]->address, b.address, b.stores(), rng);
        }
        out["prekey_decrypt_us"] = micros_since(start) / kSessions;
    }
    {
        // The receiver derives and stores the skipped keys before it can check the MAC.
        double total = 0;
        for (int round = 0; round < kFarRounds; ++round) {
            Party alice(uuid(7), 7, rng), bob(uuid(8), 8, rng);
            process_prekey_bundle(
                publish(bob, rng), bob.address, alice.address, alice.store, alice.store, kNow, rng);
            for (int i = 0; i < kFarCounter; ++i)
                (void)encrypt(
                    Bytes(1), bob.address, alice.address, alice.store, alice.store, kNow, rng);
            const auto far = encrypt(
                Bytes(100, 1), bob.address, alice.address, alice.store, alice.store, kNow, rng);
            const auto start = Clock::now();
            (void)decrypt(far, alice.address, bob.address, bob.stores(), rng);
            total += micros_since(start);
        }
        out["far_prekey_us"] = total / kFarRounds;
    }
    return out;
}

nlohmann::json measure_reference()
{
    const nlohmann::json counts = {{"messages", kMessages}, {"kyber", kKyber},
        {"sessions", kSessions}, {"farCounter", kFarCounter}};
    const std::string command = std::string("node '") + SIGPROTO_BENCH_REFERENCE + "' '"
        + SIGPROTO_INTEROP_DIR + "' '" + counts.dump() + "'";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe)
        throw std::runtime_error("cannot start node");
    std::string output;
    std::array<char, 4096> buffer {};
    while (std::fgets(buffer.data(), buffer.size(), pipe.get()))
        output += buffer.data();
    return nlohmann::json::parse(output);
}

void row(const char *what, double ours, double theirs, const char *unit)
{
    std::printf(
        "%-46s %12.1f %12.1f %s   ours/theirs %.2f\n", what, ours, theirs, unit, ours / theirs);
}

} // namespace

int main()
{
    try {
        const auto ours = measure_ours();
        const auto ref = measure_reference();
        std::printf("%-46s %12s %12s\n", "measure", "sigproto", "libsignal");
        row("10,000 messages, encrypt + decrypt (total)", ours["messages_us"].get<double>() / 1000,
            ref["messages_us"].get<double>() / 1000, "ms");
        row("Kyber1024 key generation", ours["kyber_keygen_us"], ref["kyber_keygen_us"], "us");
        row("bundle processing (with Kyber encapsulation)", ours["bundle_us"], ref["bundle_us"],
            "us");
        row("first PreKey message (with decapsulation)", ours["prekey_decrypt_us"],
            ref["prekey_decrypt_us"], "us");
        row("PreKey message at counter 24,999 (skips keys)",
            ours["far_prekey_us"].get<double>() / 1000, ref["far_prekey_us"].get<double>() / 1000,
            "ms");
        std::printf("Kyber1024 alone, against crystals-kyber (JavaScript), as libsignal's Node API "
                    "has no KEM calls:\n");
        row("  key generation", ours["kyber_keygen_us"], ref["js_keygen_us"], "us");
        row("  encapsulation", ours["kyber_encaps_us"], ref["js_encaps_us"], "us");
        row("  decapsulation", ours["kyber_decaps_us"], ref["js_decaps_us"], "us");
        std::printf("ML-KEM against PQClean's C implementation (native Node addon):\n");
        for (const char *kem : {"mlkem768", "mlkem1024"}) {
            for (const char *step : {"keygen", "encaps", "decaps"}) {
                const std::string key = std::string(kem) + "_" + step + "_us";
                const std::string label = std::string("  ")
                    + (std::string(kem) == "mlkem768" ? "ML-KEM-768 " : "ML-KEM-1024 ") + step;
                row(label.c_str(), ours[key], ref[key], "us");
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
