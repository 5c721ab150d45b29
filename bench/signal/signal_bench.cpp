// Benchmark of our Signal library against its references, run by run: each run measures ours and
// then the reference (or the reverse, every other run) on the same workload, and the table shows
// the median of each and ours over theirs. References: libsignal 0.103.0 through Node (sessions,
// Kyber1024 key generation, the chain walks a forged message costs), the crystals-kyber package
// (Kyber1024 alone), PQClean's portable C ML-KEM compiled in from its npm package's sources, and
// POLYVAL's former bit-serial multiply. Not a test: run it by hand (see the library's README).
#include "bench_baselines.h"
#include "crypto/polyval.h"
#include "kem_measures.h"
#include "measure.h"
#include "reference_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sigproto/errors.h>
#include <sigproto/in_memory_store.h>
#include <sigproto/kem.h>
#include <sigproto/messages.h>
#include <sigproto/session.h>
#include <string>
#include <vector>

using namespace sigproto;

namespace {

// Builds a list of measures, each pairing a closure for our code with one for the reference, runs
// the whole list kRuns times and prints the medians. The closures share state by reference, and
// some depend on list order: bundle processing creates the parties whose sessions the
// first-message measure uses, and encapsulation fills the keys and ciphertexts that decapsulation
// reads. One conversation carries on across runs, while a second serves only the forged messages.
// A standard exception from either side ends the benchmark with exit code 1.
constexpr int kRuns = 7;
constexpr int kMessages = 1000; // per run
constexpr int kKyber = 200;
constexpr int kSessions = 20;
constexpr int kJs = 10;
constexpr std::uint32_t kFarJump = 24999; // just under the forward-jump limits
constexpr Timestamp kNow {1'760'000'000'000};

struct Party
{
    Party(const std::string &name, std::uint32_t registration, Rng &rng)
        : address(name, 1)
        , store(IdentityKeyPair::generate(rng), registration)
    { }
    ProtocolAddress address;
    InMemorySignalStore store;
    // The one in-memory store fills all five store roles, so everything a party knows lives in a
    // single object.
    PreKeyStores stores() { return {store, store, store, store, store}; }
};

std::string uuid(int n)
{
    // The number is padded to eight digits, so uuid(5000) starts with 00005000; the text takes 36
    // characters plus the terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08d-dcc3-4d11-975f-74d61598733f", n);
    return buf;
}

// Two parties with a session answered both ways.
struct Conversation
{
    Conversation(int n, Rng &rng)
        : alice(uuid(n), 1, rng)
        , bob(uuid(n + 1), 2, rng)
    {
        // Alice builds her session from Bob's bundle alone, so she has to send first; Bob has no
        // session until he decrypts her message.
        process_prekey_bundle(bob.store.publish_pre_keys(1, kNow, rng), bob.address, alice.address,
            alice.store, alice.store, kNow, rng);
        // Bob's first reply tells Alice that he has the session, after which she sends plain
        // Whisper messages instead of PreKey ones. forged_ahead relies on this, as it parses the
        // message as a SignalMessage.
        for (int i = 0; i < 3; ++i) {
            (void)decrypt(send(alice, bob, rng), alice.address, bob.address, bob.stores(), rng);
            (void)decrypt(send(bob, alice, rng), bob.address, alice.address, alice.stores(), rng);
        }
    }
    CiphertextMessage send(Party &from, Party &to, Rng &rng)
    {
        return encrypt(Bytes(100, 7), to.address, from.address, from.store, from.store, kNow, rng);
    }
    Party alice, bob;
};

// A Whisper message moved `jump` keys ahead in one of its chains; the MAC no longer fits, so the
// receiver walks the chain and then refuses it, keeping its state.
CiphertextMessage forged_ahead(const CiphertextMessage &real, bool post_quantum, Rng &rng)
{
    const auto m = SignalMessage::deserialize(real.serialized);
    Bytes pq = m.pq_ratchet();
    std::uint32_t counter = m.counter();
    if (post_quantum) {
        // version ‖ varint epoch ‖ varint index ‖ rest: both varints are one byte this early.
        if (pq.size() < 4 || (pq[1] | pq[2]) & 0x80)
            throw std::runtime_error("unexpected post-quantum field");
        // The larger index no longer fits one byte, so it is written again as a varint, low seven
        // bits first. An index of 1 becomes 25000, encoded as 0xA8 0xC3 0x01, and the field grows
        // by two bytes.
        std::uint32_t index = pq[2] + kFarJump;
        Bytes moved(pq.begin(), pq.begin() + 2);
        for (; index >= 0x80; index >>= 7)
            moved.push_back(static_cast<std::uint8_t>((index & 0x7f) | 0x80));
        moved.push_back(static_cast<std::uint8_t>(index));
        // Byte 3 is the first after the old one-byte index; the rest is carried over unchanged.
        moved.insert(moved.end(), pq.begin() + 3, pq.end());
        pq = std::move(moved);
    } else {
        counter += kFarJump;
    }
    // A random MAC key and a made-up identity are enough here, because the message is meant to
    // fail its MAC check.
    Bytes mac_key(32);
    rng.fill(mac_key);
    const auto identity = PublicKey::deserialize(Bytes(33, 5));
    auto forged = SignalMessage::create({.message_version = m.message_version(),
                                            .sender_ratchet_key = m.sender_ratchet_key(),
                                            .counter = counter,
                                            .previous_counter = m.previous_counter(),
                                            .ciphertext = m.body(),
                                            .pq_ratchet = pq,
                                            .addresses = m.addresses()},
        mac_key, identity, identity);
    return {CiphertextMessageType::Whisper, forged.serialized()};
}

// POLYVAL over a 16 KiB record, repeated for at least 40 ms; GB/s.
template <class Hash> double polyval_rate(Hash &&hash)
{
    // Filled on the first call, before the clock starts, with the same fixed pattern for each
    // hash, so all rates come from equal input.
    static const Bytes data = [] {
        Bytes d(16 * 1024);
        for (std::size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<std::uint8_t>(i * 31 + 7);
        return d;
    }();
    std::size_t bytes = 0;
    const auto start = Clock::now();
    // The body runs before the time is checked, so there is at least one pass and the rate never
    // divides zero bytes.
    do {
        hash(data);
        bytes += data.size();
    } while (micros_since(start) < 40'000);
    // Bytes per microsecond are MB/s, and the factor 1e3 turns them into GB/s: 400,000,000 bytes
    // in 40,000 us give 10.
    return static_cast<double>(bytes) / (micros_since(start) * 1e3);
}

const std::uint8_t kPolyvalKey[16] = {
    0x25, 0x62, 0x93, 0x47, 0x58, 0x92, 0x42, 0x76, 0x1d, 0x31, 0xf8, 0x26, 0xba, 0x4b, 0x75, 0x7b};

double polyval_ours(bool portable)
{
    detail::polyval_force_portable(portable);
    const double rate = polyval_rate([](const Bytes &data) {
        detail::Polyval p(kPolyvalKey);
        p.update_padded(data);
        std::uint8_t out[16];
        p.finish(out);
        bench::keep(out[0]);
    });
    // The choice of path outlasts this call, so it is reset for the measures that follow.
    detail::polyval_force_portable(false);
    return rate;
}

double polyval_bit_serial()
{
    return polyval_rate([](const Bytes &data) {
        std::uint8_t out[16];
        bench::polyval_bit_serial(kPolyvalKey, data, out);
        bench::keep(out[0]);
    });
}

} // namespace

int main()
{
    try {
        SystemRng rng;
        // The workload sizes go to the script as one JSON argument,
        // {"messages":1000,"kyber":200,"sessions":20,"js":10,"farJump":24999}, so a changed
        // constant reaches both sides.
        ReferenceProcess reference(SIGPROTO_BENCH_REFERENCE, SIGPROTO_INTEROP_DIR,
            R"({"messages":)" + std::to_string(kMessages) + R"(,"kyber":)" + std::to_string(kKyber)
                + R"(,"sessions":)" + std::to_string(kSessions) + R"(,"js":)" + std::to_string(kJs)
                + R"(,"farJump":)" + std::to_string(kFarJump) + "}");
        // The returned closure holds the reference process by reference and the name as a bare
        // pointer. The process is declared before the measures and so outlives them, and the names
        // passed in are string literals.
        const auto theirs = [&reference](const char *name) {
            return [&reference, name] { return reference.measure(name); };
        };

        // A conversation takes the numbers n and n + 1, so these two use 1 to 4, apart from the
        // 1000 and 5000 ranges of the bundle measure.
        Conversation talk(1, rng), forged(3, rng);
        // This message is never delivered; both forgeries are made from it, and each jump is
        // counted from its position in the chain.
        const auto pending = forged.send(forged.alice, forged.bob, rng);
        const auto far_counter = forged_ahead(pending, false, rng);
        const auto far_pq = forged_ahead(pending, true, rng);
        // Times one refusal in milliseconds. The same forgery can be sent in every run because a
        // refused message leaves Bob's state as it was; if decrypt returns normally, the
        // measurement is void and the benchmark stops.
        const auto refused = [&](const CiphertextMessage &m) {
            const auto start = Clock::now();
            try {
                (void)decrypt(
                    m, forged.alice.address, forged.bob.address, forged.bob.stores(), rng);
            } catch (const Error &) {
                return micros_since(start) / 1000;
            }
            throw std::runtime_error("a forged message was accepted");
        };

        std::vector<std::unique_ptr<Party>> alices, bobs;
        std::vector<Measure> measures;
        measures.push_back({"1,000 messages, encrypt + decrypt", "ms",
            [&] {
                const auto start = Clock::now();
                for (int i = 0; i < kMessages; ++i) {
                    // The sender changes every ten messages: 0 to 9 come from Alice, 10 to 19 from
                    // Bob. Each change of direction brings a Diffie-Hellman ratchet step, so a run
                    // covers 100 turns as well as the cheaper steps within a chain.
                    const bool a = (i / 10) % 2 == 0;
                    Party &from = a ? talk.alice : talk.bob;
                    Party &to = a ? talk.bob : talk.alice;
                    (void)decrypt(
                        talk.send(from, to, rng), from.address, to.address, to.stores(), rng);
                }
                return micros_since(start) / 1000;
            },
            [&] { return reference.measure("messages") / 1000; }});
        measures.push_back({"Kyber1024 key generation", "us",
            [&] {
                const auto start = Clock::now();
                for (int i = 0; i < kKyber; ++i)
                    (void)KemKeyPair::generate(rng);
                return micros_since(start) / kKyber;
            },
            theirs("kyber_keygen")});
        measures.push_back({"bundle processing (with Kyber encapsulation)", "us",
            [&] {
                // Each run starts with new parties, so no bundle meets an existing session. The
                // parties stay in place afterwards for the first-message measure.
                alices.clear();
                bobs.clear();
                std::vector<PreKeyBundle> bundles;
                for (int i = 0; i < kSessions; ++i) {
                    alices.push_back(std::make_unique<Party>(uuid(5000 + i), 4, rng));
                    bobs.push_back(std::make_unique<Party>(uuid(1000 + i), 3, rng));
                    bundles.push_back(bobs.back()->store.publish_pre_keys(1, kNow, rng));
                }
                // Key generation and bundle publishing are finished by now; only the bundle
                // processing is timed.
                const auto start = Clock::now();
                for (std::size_t i = 0; i < bundles.size(); ++i)
                    process_prekey_bundle(bundles[i], bobs[i]->address, alices[i]->address,
                        alices[i]->store, alices[i]->store, kNow, rng);
                return micros_since(start) / kSessions;
            },
            theirs("bundle")});
        measures.push_back({"first PreKey message (with decapsulation)", "us",
            [&] {
                // Needs the sessions that the bundle measure created earlier in the same run.
                // Nobody has answered in them yet, so encrypt still yields PreKey messages, and
                // this work stays outside the clock.
                std::vector<CiphertextMessage> first;
                for (std::size_t i = 0; i < alices.size(); ++i)
                    first.push_back(encrypt(Bytes(100, 0), bobs[i]->address, alices[i]->address,
                        alices[i]->store, alices[i]->store, kNow, rng));
                const auto start = Clock::now();
                for (std::size_t i = 0; i < first.size(); ++i)
                    (void)decrypt(
                        first[i], alices[i]->address, bobs[i]->address, bobs[i]->stores(), rng);
                return micros_since(start) / kSessions;
            },
            theirs("prekey_decrypt")});
        measures.push_back({"forged counter +24,999 (classical chain walk)", "ms",
            [&] { return refused(far_counter); },
            [&] { return reference.measure("far_counter") / 1000; }});
        measures.push_back({"forged post-quantum index +24,999 (its chain walk)", "ms",
            [&] { return refused(far_pq); },
            [&] { return reference.measure("far_pq_index") / 1000; }});

        // Kyber1024 alone, against JavaScript: libsignal's Node API has no KEM calls.
        std::vector<KemKeyPair> pairs;
        // encs[i] belongs to pairs[i]. The encapsulation measure refills both vectors in each run,
        // and decapsulation then reads them by index, so the two measures must keep their order.
        std::vector<KemEncapsulation> encs;
        measures.push_back({"Kyber1024 key generation, vs crystals-kyber (JS)", "us",
            [&] {
                const auto start = Clock::now();
                for (int i = 0; i < kJs; ++i)
                    (void)KemKeyPair::generate(rng);
                return micros_since(start) / kJs;
            },
            theirs("js_keygen")});
        measures.push_back({"Kyber1024 encapsulation, vs crystals-kyber (JS)", "us",
            [&] {
                // Fresh keys are generated before the clock starts, so that only encapsulation is
                // timed.
                pairs.clear();
                for (int i = 0; i < kJs; ++i)
                    pairs.push_back(KemKeyPair::generate(rng));
                encs.clear();
                const auto start = Clock::now();
                for (const auto &p : pairs)
                    encs.push_back(p.public_key().encapsulate(rng));
                return micros_since(start) / kJs;
            },
            theirs("js_encaps")});
        measures.push_back({"Kyber1024 decapsulation, vs crystals-kyber (JS)", "us",
            [&] {
                const auto start = Clock::now();
                for (std::size_t i = 0; i < pairs.size(); ++i)
                    (void)pairs[i].secret_key().decapsulate(encs[i].ciphertext);
                return micros_since(start) / kJs;
            },
            theirs("js_decaps")});

        // ML-KEM on our lattice core (768 as the ratchet runs it, encapsulation in two halves)
        // against PQClean's portable C, both in this process.
        add_kem_measures(measures, kKyber, rng);

        measures.push_back({"POLYVAL, CPU path, vs the bit-serial form", "GB/s",
            [] { return polyval_ours(false); }, polyval_bit_serial});
        measures.push_back({"POLYVAL, portable path, vs the bit-serial form", "GB/s",
            [] { return polyval_ours(true); }, polyval_bit_serial});

        for (int run = 0; run < kRuns; ++run) {
            std::fprintf(stderr, "run %d of %d\n", run + 1, kRuns);
            for (auto &m : measures) {
                // A measure without a reference function runs ours alone; its empty theirs_runs
                // later makes the table print a dash.
                if (!m.theirs) {
                    m.ours_runs.push_back(m.ours());
                    continue;
                }
                // Swapping the order spreads drift in machine load or clock speed over both sides.
                // With seven runs, ours goes first in four and the reference in three.
                if (run % 2 == 0) {
                    m.ours_runs.push_back(m.ours());
                    m.theirs_runs.push_back(m.theirs());
                } else {
                    m.theirs_runs.push_back(m.theirs());
                    m.ours_runs.push_back(m.ours());
                }
            }
        }

        std::printf("median of %d interleaved runs; for GB/s higher is better\n", kRuns);
        std::printf("%-54s %12s %12s\n", "measure", "ours", "reference");
        for (const auto &m : measures) {
            if (m.theirs_runs.empty()) {
                std::printf("%-54s %12.1f %12s %s\n", m.label, median(m.ours_runs), "-", m.unit);
                continue;
            }
            // With seven runs the median is the fourth value in sorted order, so a single
            // disturbed run does not shift it much.
            const double ours = median(m.ours_runs), ref = median(m.theirs_runs);
            const bool rate = std::string(m.unit) == "GB/s";
            // The ratio reads in opposite ways: for times, 50 us against 100 us prints 0.50 and
            // means ours is faster, while for GB/s a value above 1 does. Rates get three decimals
            // because they can be small.
            std::printf(rate ? "%-54s %12.3f %12.3f %-4s  ours/reference %.2f\n"
                             : "%-54s %12.2f %12.2f %-4s  ours/reference %.2f\n",
                m.label, ours, ref, m.unit, ours / ref);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
