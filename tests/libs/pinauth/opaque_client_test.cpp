// The OPAQUE client against the published RFC 9807 vectors, replaying their fixed randomness, and
// the ways a login must fail (wrong password, tampered KE2, other context, invalid points).
#include "test_vectors.h"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <pinauth/opaque_client.h>
#include <stdexcept>

namespace pinauth {
namespace {

using test::from_hex;
using test::rfc9807_vectors;
using test::to_hex;

// Hands out the vector's random values in the order the protocol draws them.
class ScriptedRng final : public Rng
{
public:
    explicit ScriptedRng(std::initializer_list<Bytes> values)
        : m_values(values)
    { }
    // Each draw must ask for exactly the size of the next scripted value. A draw too many or of
    // another size throws; two draws of equal size in the wrong order show up only in the compared
    // bytes.
    void fill(std::span<std::uint8_t> out) override
    {
        if (m_values.empty() || m_values.front().size() != out.size())
            throw std::logic_error("unexpected draw");
        std::copy(m_values.front().begin(), m_values.front().end(), out.begin());
        m_values.pop_front();
    }
    // Completes the check in fill(), which notices extra draws but not missing ones.
    bool drained() const { return m_values.empty(); }

private:
    std::deque<Bytes> m_values;
};

// An identity the vector lacks stays unset. OPAQUE then uses the public key of that party in its
// place, so filling in an empty value by hand is not needed.
Identities identities_of(const test::Vector &v)
{
    Identities ids;
    if (v.count("client_identity"))
        ids.client = v.at("client_identity");
    if (v.count("server_identity"))
        ids.server = v.at("server_identity");
    return ids;
}

struct Login
{
    LoginStart start;
    // Only a reference, so the vector must outlive the login.
    const test::Vector &v;
};

Login start_vector_login(const test::Vector &v)
{
    ScriptedRng rng {v.at("blind_login"), v.at("client_nonce"), v.at("client_keyshare_seed")};
    Login login {login_start(v.at("password"), rng), v};
    EXPECT_TRUE(rng.drained());
    return login;
}

// Returns the code of the Error that run() throws. A run that succeeds raises logic_error instead,
// so an accepted bad message fails the test and cannot be mistaken for a code; other exceptions
// pass through.
ErrorCode error_of(const std::function<void()> &run)
{
    try {
        run();
    } catch (const Error &e) {
        return e.code();
    }
    throw std::logic_error("no error raised");
}

class Rfc9807Vector : public ::testing::TestWithParam<std::string>
{
protected:
    const test::Vector &v = rfc9807_vectors().at(GetParam());
};

TEST_P(Rfc9807Vector, RegistrationMatchesByteForByte)
{
    ScriptedRng start_rng {v.at("blind_registration")};
    const RegistrationStart start = registration_start(v.at("password"), start_rng);
    EXPECT_EQ(to_hex(start.request), to_hex(v.at("registration_request")));

    // Registration draws twice, the blind at the start and the envelope nonce at the finish.
    // Separate scripts tie each draw to its step.
    ScriptedRng finish_rng {v.at("envelope_nonce")};
    const RegistrationResult result = registration_finish(v.at("password"), start.blind.view(),
        v.at("registration_response"), Ksf::Identity, identities_of(v), finish_rng);
    // Compared as hex so that a mismatch prints readable text.
    EXPECT_EQ(to_hex(result.record), to_hex(v.at("registration_upload")));
    EXPECT_EQ(to_hex(result.export_key.view()), to_hex(v.at("export_key")));
}

TEST_P(Rfc9807Vector, LoginMatchesByteForByte)
{
    const Login login = start_vector_login(v);
    EXPECT_EQ(to_hex(login.start.ke1), to_hex(v.at("KE1")));

    // The state survives its serialized form, as it does through the JSON contract.
    const LoginState state = LoginState::deserialize(login.start.state.serialize().view());
    const LoginResult result = login_finish(
        v.at("password"), state, v.at("KE2"), v.at("Context"), Ksf::Identity, identities_of(v));
    EXPECT_EQ(to_hex(result.ke3), to_hex(v.at("KE3")));
    EXPECT_EQ(to_hex(result.session_key.view()), to_hex(v.at("session_key")));
    // The same value the registration test expects: a login must recover the export key that
    // registration produced.
    EXPECT_EQ(to_hex(result.export_key.view()), to_hex(v.at("export_key")));
}

// gtest allows only letters, digits and underscores in test names, so the hyphenated vector names
// need a replacement.
INSTANTIATE_TEST_SUITE_P(Ristretto255Sha512, Rfc9807Vector, ::testing::Values("real-1", "real-2"),
    [](const auto &info) { return info.param == "real-1" ? "Real1" : "Real2WithIdentities"; });

TEST(OpaqueClient, RefusesEveryAlteredLogin)
{
    const auto &v = rfc9807_vectors().at("real-1");
    const Login login = start_vector_login(v);
    const Bytes ke2 = v.at("KE2");
    // Offsets follow the 320-byte KE2 of RFC 9807: evaluated element 0–31, masking nonce 32–63,
    // masked response 64–191, server nonce 192–223, server keyshare 224–255, MAC 256–319. Thus
    // flipped(200) alters byte 8 of the server nonce.
    auto flipped = [&](std::size_t at, std::uint8_t bits = 0x01) {
        Bytes copy = ke2;
        copy[at] ^= bits;
        return copy;
    };
    auto finish = [&](const Bytes &password, const Bytes &message, const Bytes &context,
                      const Identities &ids = {}) {
        // The arguments are copied because the cases pass temporaries, such as flipped(100), that
        // are gone when the loop runs them. The login start is shared by reference and stays
        // unchanged, so every case begins from the same state.
        return [&, password, message, context, ids] {
            login_finish(password, login.start.state, message, context, Ksf::Identity, ids);
        };
    };
    // 32 zero bytes are the valid ristretto255 encoding of the identity, which OPAQUE must refuse;
    // 32 bytes of 0xff exceed the field prime and decode to no element at all.
    Bytes identity_element(32, 0);
    Bytes non_canonical(32, 0xff);
    Bytes with_identity = ke2;
    std::copy(identity_element.begin(), identity_element.end(), with_identity.begin());
    Bytes with_bad_keyshare = ke2;
    std::copy(non_canonical.begin(), non_canonical.end(), with_bad_keyshare.begin() + 224);
    const Bytes wrong_password = from_hex("436f7272656374486f72736542617474657279537461706c66");

    // The expected code shows how far the login got. Points are refused as InvalidPoint. A wrong
    // password or changes to the masking data spoil the unmasked envelope, giving
    // EnvelopeRecovery. The server nonce and context enter only the transcript, so the envelope
    // still opens and the server MAC fails.
    const struct
    {
        const char *why;
        std::function<void()> run;
        ErrorCode code;
    } cases[] = {
        {"wrong password", finish(wrong_password, ke2, v.at("Context")),
            ErrorCode::EnvelopeRecovery},
        {"Identity KSF record opened with Argon2id",
            [&] {
                // Written out because finish() is fixed to Ksf::Identity.
                login_finish(
                    v.at("password"), login.start.state, ke2, v.at("Context"), Ksf::Argon2id, {});
            },
            ErrorCode::EnvelopeRecovery},
        {"masked response altered", finish(v.at("password"), flipped(100), v.at("Context")),
            ErrorCode::EnvelopeRecovery},
        {"masking nonce altered", finish(v.at("password"), flipped(40), v.at("Context")),
            ErrorCode::EnvelopeRecovery},
        {"server nonce altered", finish(v.at("password"), flipped(200), v.at("Context")),
            ErrorCode::ServerAuthentication},
        {"server MAC altered", finish(v.at("password"), flipped(319), v.at("Context")),
            ErrorCode::ServerAuthentication},
        {"other context", finish(v.at("password"), ke2, from_hex("4f50415155452d504f44")),
            ErrorCode::ServerAuthentication},
        {"empty context", finish(v.at("password"), ke2, {}), ErrorCode::ServerAuthentication},
        {"identities the record was not made with",
            finish(v.at("password"), ke2, v.at("Context"), Identities {from_hex("616c696365"), {}}),
            ErrorCode::EnvelopeRecovery},
        {"evaluated element is the identity",
            finish(v.at("password"), with_identity, v.at("Context")), ErrorCode::InvalidPoint},
        {"server keyshare not canonical",
            finish(v.at("password"), with_bad_keyshare, v.at("Context")), ErrorCode::InvalidPoint},
        // The same points with bit 255 set: an encoding no canonical decoder accepts.
        {"evaluated element with bit 255 set",
            finish(v.at("password"), flipped(31, 0x80), v.at("Context")), ErrorCode::InvalidPoint},
        {"server keyshare with bit 255 set",
            finish(v.at("password"), flipped(224 + 31, 0x80), v.at("Context")),
            ErrorCode::InvalidPoint},
        {"KE2 one byte short",
            finish(v.at("password"), Bytes(ke2.begin(), ke2.end() - 1), v.at("Context")),
            ErrorCode::InvalidInput},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_of(c.run), c.code);
    }
}

TEST(OpaqueClient, RefusesRegistrationResponsesWithInvalidElements)
{
    const auto &v = rfc9807_vectors().at("real-1");
    ScriptedRng rng {v.at("blind_registration")};
    const RegistrationStart start = registration_start(v.at("password"), rng);
    const Bytes good = v.at("registration_response");
    // Overwrites one whole element of the 64-byte response: at = 0 is the evaluated element, at =
    // 32 the server public key.
    auto with = [&](std::size_t at, std::uint8_t fill) {
        Bytes copy = good;
        std::fill(copy.begin() + at, copy.begin() + at + 32, fill);
        return copy;
    };
    auto with_top_bit = [&](std::size_t at) {
        Bytes copy = good;
        // Elements are little-endian, so bit 255 is the top bit of the last byte: index 31 for the
        // first element, 63 for the second.
        copy[at] |= 0x80;
        return copy;
    };
    const struct
    {
        const char *why;
        Bytes response;
        ErrorCode code;
    } cases[] = {
        {"evaluated element is the identity", with(0, 0), ErrorCode::InvalidPoint},
        {"evaluated element not canonical", with(0, 0xff), ErrorCode::InvalidPoint},
        {"server public key is the identity", with(32, 0), ErrorCode::InvalidPoint},
        {"server public key not canonical", with(32, 0xff), ErrorCode::InvalidPoint},
        {"evaluated element with bit 255 set", with_top_bit(31), ErrorCode::InvalidPoint},
        {"server public key with bit 255 set", with_top_bit(63), ErrorCode::InvalidPoint},
        {"response too long",
            [&] {
                // Built in place by a lambda called at once: 65 bytes, one more than the format
                // has.
                Bytes b = good;
                b.push_back(0);
                return b;
            }(),
            ErrorCode::InvalidInput},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A real generator serves here because only the error code is compared; a script would
        // turn a draw into a logic_error.
        SystemRng system;
        EXPECT_EQ(error_of([&] {
            registration_finish(
                v.at("password"), start.blind.view(), c.response, Ksf::Identity, {}, system);
        }),
            c.code);
    }
}

TEST(OpaqueClient, FreshLoginsDrawFreshRandomness)
{
    SystemRng rng;
    const Bytes pin = {'1', '2', '3', '4', '5', '6'};
    const LoginStart a = login_start(pin, rng);
    const LoginStart b = login_start(pin, rng);
    ASSERT_EQ(a.ke1.size(), kKe1Size);
    // The PIN is the same, so only the random blind, nonce and keyshare can make the two messages
    // differ.
    EXPECT_NE(a.ke1, b.ke1);
    EXPECT_EQ(a.state.serialize().size(), 160u);
}

} // namespace
} // namespace pinauth
