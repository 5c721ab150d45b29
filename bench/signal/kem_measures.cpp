// ML-KEM key generation, encapsulation and decapsulation, ours and PQClean's, `count` keys per
// run; each step works on what the step before made in the same run.
#include "kem_measures.h"

#include "bench_baselines.h"
#include "kem/kyber.h"
#include "kem/mlkem768.h"

#include <cstdio>
#include <memory>
#include <sigproto/bytes.h>
#include <string>

using namespace sigproto;
namespace kem = sigproto::detail::kem;

namespace {

constexpr kem::Params kMlKem1024 {4, 2, 2, 11, 5, kem::Variant::Fips203};

// What one run's steps hand on, kept alive by the measures that use it.
struct KemState
{
    std::vector<kem::mlkem768::Keys> keys768;
    std::vector<std::pair<Bytes, Bytes>> cts768;
    std::vector<Bytes> pks1024, cts1024;
    std::vector<SecretBytes> sks1024;
    // Index 0 is ML-KEM-768 and 1 is ML-KEM-1024. PQClean's keys and ciphertexts stay apart from
    // ours, so neither side reads what the other made.
    struct Reference
    {
        std::vector<Bytes> pk, sk, ct;
    } reference[2];
    // The measures are given c_str() pointers into these strings. The closures share ownership of
    // the state, so the pointers hold as long as one of them lives.
    std::string labels[2][3];
};

} // namespace

// Runs no measure itself, only appends six closures. They hold rng by reference, so it has to
// outlive them, and count has to be above zero because the times are divided by it. Within a run,
// key generation has to come before encapsulation and that before decapsulation.
void add_kem_measures(std::vector<Measure> &measures, int count, Rng &rng)
{
    auto st = std::make_shared<KemState>();
    const auto n = static_cast<std::size_t>(count);
    // The mean per key: 500 microseconds for a count of 10 gives 50.
    const auto per_key = [count](Clock::time_point start) { return micros_since(start) / count; };
    // The first index is the parameter set, the second the step, in the order of names and steps
    // below.
    const std::function<double()> ours[2][3]
        = {{[=, &rng] {
                // Drops the keys of an earlier run, so a repeat again ends with exactly n.
                st->keys768.clear();
                SecretBytes seed(64);
                const auto start = Clock::now();
                for (std::size_t i = 0; i < n; ++i) {
                    // Drawing the randomness is inside the timed part. PQClean's functions take no
                    // seed argument, so theirs is not timed apart either.
                    rng.fill(seed.span());
                    st->keys768.push_back(kem::mlkem768::generate(seed.view()));
                }
                return per_key(start);
            },
               [=, &rng] {
                   st->cts768.clear();
                   SecretBytes m(32);
                   const auto start = Clock::now();
                   for (const auto &k : st->keys768) {
                       rng.fill(m.span());
                       // Encapsulation comes in two halves: the first needs only the header, the
                       // second the encapsulation key and the state the first left. Both are timed
                       // together, to stand against PQClean's single call.
                       auto first = kem::mlkem768::encapsulate1(k.header, m.view());
                       st->cts768.emplace_back(std::move(first.ciphertext1),
                           kem::mlkem768::encapsulate2(k.encapsulation_key, first.state.view()));
                   }
                   return per_key(start);
               },
               [=] {
                   const auto start = Clock::now();
                   // Key i is paired with ciphertext i, so the ciphertexts have to come from the
                   // current keys; a key generation without a new encapsulation would break the
                   // pairing.
                   for (std::size_t i = 0; i < st->keys768.size(); ++i)
                       (void)kem::mlkem768::decapsulate(st->keys768[i].decapsulation_key.view(),
                           st->cts768[i].first, st->cts768[i].second);
                   return per_key(start);
               }},
            {[=, &rng] {
                 // The public keys get their full size before the clock starts, as kem_keypair
                 // writes into them. The secret keys are allocated inside the timed loop.
                 st->pks1024.assign(n, Bytes(kMlKem1024.public_key_bytes()));
                 st->sks1024.clear();
                 SecretBytes seed(64);
                 const auto start = Clock::now();
                 for (auto &pk : st->pks1024) {
                     rng.fill(seed.span());
                     st->sks1024.emplace_back(kMlKem1024.secret_key_bytes());
                     // The 64 random bytes serve as two separate seeds of 32, the first half and
                     // the last.
                     kem::kem_keypair(kMlKem1024, seed.view().first(32), seed.view().last(32), pk,
                         st->sks1024.back().span());
                 }
                 return per_key(start);
             },
                [=, &rng] {
                    // Sized for n ciphertexts ahead of the clock, so the loop times the
                    // encapsulation and its randomness, not these allocations.
                    st->cts1024.assign(n, Bytes(kMlKem1024.ciphertext_bytes()));
                    SecretBytes m(32), ss(32);
                    const auto start = Clock::now();
                    for (std::size_t i = 0; i < st->pks1024.size(); ++i) {
                        rng.fill(m.span());
                        kem::kem_encapsulate(
                            kMlKem1024, st->pks1024[i], m.view(), st->cts1024[i], ss.span());
                    }
                    return per_key(start);
                },
                [=] {
                    // One buffer takes each shared secret in turn; the secrets are not compared
                    // with those from encapsulation.
                    SecretBytes ss(32);
                    const auto start = Clock::now();
                    for (std::size_t i = 0; i < st->sks1024.size(); ++i)
                        kem::kem_decapsulate(
                            kMlKem1024, st->sks1024[i].view(), st->cts1024[i], ss.span());
                    return per_key(start);
                }}};

    const auto pqclean = bench::pqclean_kems();
    static const char *const names[2] = {"ML-KEM-768", "ML-KEM-1024"};
    static const char *const steps[3] = {"key generation", "encapsulation", "decapsulation"};
    for (std::size_t k = 0; k < 2; ++k) {
        for (std::size_t step = 0; step < 3; ++step) {
            st->labels[k][step] = std::string(names[k]) + " " + steps[step] + ", vs PQClean (C)";
            // Stays empty when PQClean was not compiled in; the measure is still added, with ours
            // alone.
            std::function<double()> reference;
            if (k < pqclean.size()) {
                // Inside this closure kem is the PQClean entry, copied in, and hides the namespace
                // alias of that name. The closure also has its own k and step, so it runs one step
                // of one parameter set.
                reference = [=, kem = pqclean[k]] {
                    auto &r = st->reference[k];
                    std::uint8_t ss[32] = {};
                    if (step == 0) {
                        // Output buffers are made before the clock starts. Decapsulation needs
                        // none: it reads the secret keys and ciphertexts the two earlier steps
                        // left.
                        r.pk.assign(n, Bytes(kem.public_key));
                        r.sk.assign(n, Bytes(kem.secret_key));
                    } else if (step == 1) {
                        r.ct.assign(n, Bytes(kem.ciphertext));
                    }
                    const auto start = Clock::now();
                    for (std::size_t i = 0; i < n; ++i) {
                        if (step == 0)
                            kem.keypair(r.pk[i].data(), r.sk[i].data());
                        else if (step == 1)
                            kem.encapsulate(r.ct[i].data(), ss, r.pk[i].data());
                        else
                            kem.decapsulate(ss, r.ct[i].data(), r.sk[i].data());
                    }
                    // Uses a byte of the last shared secret so the work has a reader; for key
                    // generation, which leaves ss alone, it is zero.
                    bench::keep(ss[0]);
                    return per_key(start);
                };
            }
            measures.emplace_back(
                st->labels[k][step].c_str(), "us", ours[k][step], std::move(reference));
        }
    }
    if (pqclean.empty())
        std::fprintf(stderr,
            "PQClean's sources are not installed (npm ci in bench/signal): the "
            "ML-KEM rows show ours only\n");
}
