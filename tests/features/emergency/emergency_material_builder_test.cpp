// The panic unlock's alert material, built by one device and opened by the recipient's store:
// the round trip, the manifest and payload as written, and the builder's failures as codes.
#include "core/session/pin_protocol_failure.h"
#include "emergency_receiver_fixture.h"
#include "features/emergency/application/emergency_material_builder.h"
#include "features/emergency/crypto/emergency_alert_opener.h"
#include "features/emergency/crypto/emergency_settings_crypto.h"
#include "features/emergency/data/emergency_pre_keys_gateway.h"
#include "features/pin/data/pin_protocol_types.h"

#include <gtest/gtest.h>

namespace emergency::testing {
namespace {

using testing_support::settle;

const std::string kConsent = "c0c0c0c0-1111-4222-8333-444444444444";
const std::string kAttempt = "a1b2c3d4-e5f6-4789-8abc-def012345678";

// Plays the server's side of preparing an attempt. A test sets what comes back through the public
// members: the hook runs first, then a refusal is thrown if one is set, and otherwise the answer
// is returned.
class FakeAttempts final : public EmergencyAttemptGateway
{
public:
    QCoro::Task<Json> prepareAnswer(std::string) override
    {
        ++asked;
        // Awaited before the refusal and the answer, so a test can change the clock or the session
        // while the builder is still waiting for this call.
        if (onPrepare)
            co_await onPrepare();
        // The text "x" is there to be noticed: if the builder passed it on in its own failure,
        // codeOf would add " with a text" and the comparison with the bare code would fail.
        if (refuse)
            throw core::session::PinProtocolFailure(*refuse, "x");
        co_return answer;
    }
    Json answer;
    std::optional<std::string> refuse;
    int asked = 0;
    std::function<QCoro::Task<void>()> onPrepare;
};

// Holds one owner device with its server and the recipient's key store, in a state from which a
// build succeeds. Tests then spoil one thing at a time. The table tests call SetUp again for each
// case, so whatever a case may change has to be reset there.
struct MaterialBuilderTest : ::testing::Test
{
    void SetUp() override
    {
        // A new object also drops the refusal and the hook that an earlier case may have left
        // behind.
        attempts = std::make_shared<FakeAttempts>();
        live = true;
        now = core::UtcTime::fromMilliseconds(1'765'000'000'000);
        // The engines are created and awaited first, because the code below reaches the settings
        // crypto through instance(), which has nothing to wait on.
        settle(EmergencyOwnKeys::create());
        settle(EmergencySettingsCrypto::create());
        settle(EmergencyAlertOpener::create());
        const auto setup = owner.setup();
        ASSERT_TRUE(settle(setup->prepare()).succeeded());
        setup->close();
        owner.pinPeer(9); // the recipient's declaration, as a chat pinned it

        // The owner's secrets, to seal the settings as its editor would.
        auto store
            = *settle(EmergencyPrivateStore::open(owner.keychain, owner.barrier, owner.session, [] {
                  return true;
              })).value;
        // The lambda is a coroutine, and its captured this lives in the closure rather than in the
        // coroutine frame. Keeping the closure in a named object makes it outlive the awaited call
        // below.
        const std::function<QCoro::Task<void>(EmergencyPrivateStore::MaterialPtr)> take
            = [this](EmergencyPrivateStore::MaterialPtr m) -> QCoro::Task<void> {
            const EmergencySettingsContext context(kAccount,
                {EmergencyTarget(kOtherAccount, kConsent, 1)}, 1, kDevice, m->certificate().serial);
            // Ed25519 secret keys in libsodium take 64 bytes, the 32-byte seed followed by the
            // public key, so the device seed is expanded before it can sign.
            core::SecretBytes signing(64);
            std::array<std::uint8_t, 32> pk {};
            crypto_sign_seed_keypair(pk.data(), signing.data(), m->deviceSeed().data());
            envelope = EmergencySettingsCrypto::instance()->seal(context, m->settingsKey().view(),
                {EmergencyInstruction(context.recipients()[0], "Позвоните маме")}, signing);
            // These public parts are copied out for use after the store is closed: the certificate
            // goes into the prepared answer and the alert item, the declaration becomes the
            // sender's pinned identity.
            certificate = m->certificate();
            ownDeclaration = m->declaration();
            co_return;
        };
        ASSERT_TRUE(settle(store->withMaterial(take)).succeeded());
        store->close();

        // The value 9 has to match the one given to pinPeer above. The reserved bundle then
        // carries the identity the owner pinned, and a pair made from 10 counts as a moved key.
        const auto pair = recipientPair(9);
        recipientSignal = EmergencySignalStore::create(pair.view());
        EmergencySignalStore recipient(recipientSignal);
        // Generating the pre-key also records it in recipientSignal, so only that JSON, or a copy
        // of it, can open a message encrypted to this bundle.
        bundle = recipient.generatePreKey(41);
        attempts->answer = answerFor(bundle);
    }

    // Builds a complete prepare answer around the given bundle. The settings come from the sealed
    // envelope and its context, so their signature holds, and the bundle is the one part a caller
    // varies. The key id 41 is the id the bundles are generated under.
    Json answerFor(const Json &reserved) const
    {
        const auto &c = envelope->context;
        return {{"ok", true},
            {"settings",
                {{"recipients",
                     {{{"recipientId", kOtherAccount}, {"consentId", kConsent},
                         {"keyVersion", 1}}}},
                    {"revision", c.revision()}, {"signerDeviceId", c.signerDeviceId()},
                    {"signerSerial", c.signerSerial()}, {"ciphertext", envelope->ciphertext},
                    {"manifest", envelope->manifest}, {"signature", envelope->signature}}},
            {"settingsCertificate",
                {{"deviceId", certificate.deviceId}, {"serial", certificate.serial},
                    {"rootVersion", certificate.rootVersion}, {"publicKey", certificate.publicKey},
                    {"certificate", certificate.certificate},
                    {"rootSignature", certificate.rootSignature}}},
            {"keys",
                {{{"recipientId", kOtherAccount}, {"keyVersion", 1}, {"keyId", 41},
                    {"bundle", reserved}}}}};
    }

    // Makes a new builder for each call. Session state and time are handed over as functions
    // reading the fixture, so a change made by the hook halfway through a build is seen by the
    // checks that follow it.
    testing_support::Outcome<api::EmergencyMaterial> build()
    {
        EmergencyMaterialBuilder builder(
            owner.keychain, owner.barrier, attempts, kAccount, kDevice, [this] { return live; },
            [this] { return now; });
        pin::PinProtocolAttempt attempt {kAttempt, "vesk/pin/1/credential", 3, expiresAt};
        auto outcome = settle(builder.build(attempt, core::SecretBytes(filled(0x42))));
        EXPECT_FALSE(outcome.timedOut);
        return outcome;
    }
    // Reduces an outcome to one comparable word: "none" for success, the bare code for a material
    // failure, or the code with " with a text" when a message came along. Other failures keep
    // their own description, so they match no expected code.
    static std::string codeOf(const testing_support::Outcome<api::EmergencyMaterial> &outcome)
    {
        if (outcome.succeeded())
            return "none";
        if (const auto f = outcome.failure<EmergencyMaterialFailure>())
            return f->code() + (f->message().empty() ? "" : " with a text");
        return failureText(outcome);
    }

    AccountServer server;
    // Declared after the server it is constructed with, because members are initialised in the
    // order of declaration.
    Device owner {server};
    std::shared_ptr<FakeAttempts> attempts = std::make_shared<FakeAttempts>();
    std::optional<EmergencySettingsEnvelope> envelope;
    EmergencyDeviceKeyCertificate certificate;
    EmergencyIdentityDeclaration ownDeclaration;
    Json recipientSignal;
    Json bundle;
    bool live = true;
    core::UtcTime now = core::UtcTime::fromMilliseconds(1'765'000'000'000);
    // Lies 300,000 ms, that is five minutes, after the initial value of now.
    core::UtcTime expiresAt = core::UtcTime::fromMilliseconds(1'765'000'300'000);
};

TEST_F(MaterialBuilderTest, TheRecipientOpensExactlyWhatTheManifestAndPayloadSay)
{
    const auto outcome = build();
    ASSERT_TRUE(outcome.succeeded()) << codeOf(outcome);
    const auto &material = *outcome.value;
    ASSERT_EQ(material.packets.size(), 1u);
    const auto &packet = material.packets[0];
    EXPECT_EQ(packet.recipientId, kOtherAccount);
    EXPECT_EQ(packet.keyVersion, 1);
    EXPECT_EQ(packet.signalType, 3);

    // The manifest, byte for byte.
    const auto manifestBytes = *core::base64::decode(material.manifest);
    // Attempt ids appear in the signed text without hyphens, so
    // a1b2c3d4-e5f6-4789-8abc-def012345678 is written as 32 hex digits. The digest is taken over
    // the decoded ciphertext bytes, not over the base64 text in the packet.
    const std::string manifest(manifestBytes.begin(), manifestBytes.end());
    const auto ciphertext = QByteArray::fromBase64(QByteArray::fromStdString(packet.ciphertext));
    const auto digest
        = QCryptographicHash::hash(ciphertext, QCryptographicHash::Sha256).toHex().toStdString();
    EXPECT_EQ(manifest,
        "[\"vesk/emergency/1\",\"" + kAccount + "\",\"" + kDevice
            + "\",\"a1b2c3d4e5f647898abcdef012345678\",1,[[\"" + kOtherAccount
            + "\",\"account-store\",1,3,\"" + digest + "\"]]]");

    // The recipient's side: verified against the owner's pinned declaration, decrypted with the
    // store whose pre-key the server reserved.
    EmergencyInboxItem item;
    // The item is assembled from the packet, the manifest and the owner's certificate, as the
    // recipient would receive them. Revision, serial and key version have to agree with what was
    // signed.
    item.alertId = alertId(1);
    item.senderId = kAccount;
    item.senderDeviceId = kDevice;
    item.sequence = 1;
    item.settingsRevision = 1;
    item.signerSerial = certificate.serial;
    item.keyVersion = 1;
    item.signalType = 3;
    item.ciphertext = packet.ciphertext;
    item.manifest = material.manifest;
    item.signature = material.signature;
    item.signerPublicKey = certificate.publicKey;
    item.signerCertificate = certificate.certificate;
    item.signerRootVersion = certificate.rootVersion;
    item.signerRootSignature = certificate.rootSignature;
    // The payload, byte for byte, read with a copy of the recipient's store.
    {
        // Decrypting uses up the one-time pre-key in the store it runs on. Working on a copy
        // leaves key 41 in recipientSignal for the opener's own decryption further down.
        auto copy = recipientSignal;
        EmergencySignalStore raw(copy);
        sigproto::SystemRng rng;
        // Both addresses must equal those used when encrypting. The sender's name includes the
        // attempt, so each attempt is a sender of its own, and the recipient is the account store
        // rather than a device. The one store object fills all five store parameters.
        const auto plain = sigproto::decrypt_prekey(
            sigproto::PreKeySignalMessage::deserialize(
                std::vector<std::uint8_t>(ciphertext.begin(), ciphertext.end())),
            sigproto::ProtocolAddress(
                kAccount + "/" + kDevice + "/a1b2c3d4e5f647898abcdef012345678", 1),
            sigproto::ProtocolAddress(kOtherAccount + "/account-store", 1),
            {raw, raw, raw, raw, raw}, rng);
        EXPECT_EQ(std::string(plain.view().begin(), plain.view().end()),
            "{\"purpose\":\"vesk/emergency/1\",\"account\":\"" + kAccount + "\",\"device\":\""
                + kDevice
                + "\",\"attempt\":\"a1b2c3d4e5f647898abcdef012345678\",\"event\":"
                  "\"a1b2c3d4e5f647898abcdef012345678\",\"revision\":1,\"recipient\":\""
                + kOtherAccount
                + "\",\"recipientDevice\":\"account-store\",\"keyVersion\":1,"
                  "\"instruction\":\"Позвоните маме\"}");
    }
    const auto opener = *settle(EmergencyAlertOpener::create()).value;
    const PinnedEmergencyIdentity sender {ownDeclaration};
    // Verification comes first because decrypt needs the proof it returns.
    const auto proof = opener->verify(item, kOtherAccount, sender);
    EXPECT_EQ(proof.attempt, "a1b2c3d4e5f647898abcdef012345678");
    EmergencySignalStore store(recipientSignal);
    EXPECT_EQ(opener->decrypt(item, proof, kOtherAccount, store), "Позвоните маме");
    // The opened alert must leave no trace of its pre-key, so the same message cannot be opened a
    // second time from this store.
    EXPECT_FALSE(recipientSignal["public"].contains("41"));

    // A second build for the same recipients shares nothing with the first.
    attempts->answer = answerFor(EmergencySignalStore(recipientSignal).generatePreKey(41));
    // The first alert consumed key 41, so the answer above carries a newly generated key under the
    // same id. Attempt and instruction are unchanged, yet the ciphertext has to differ.
    const auto again = build();
    ASSERT_TRUE(again.succeeded());
    EXPECT_NE(again.value->packets[0].ciphertext, packet.ciphertext);
}

// Runs the build once per way of failing, starting from a good state with one thing altered. The
// expected strings are bare codes, so a message text in the failure would also make a case fail.
TEST_F(MaterialBuilderTest, EveryFailureIsACodeWithoutText)
{
    struct Case
    {
        const char *name;
        std::function<void(MaterialBuilderTest &)> arrange;
        const char *code;
    };
    const Case cases[] = {
        {"offline", [](MaterialBuilderTest &t) { t.attempts->refuse = "offline"; },
            "EMERGENCY_OFFLINE"},
        {"refused prepare",
            [](MaterialBuilderTest &t) { t.attempts->refuse = "attemptUnavailable"; },
            "EMERGENCY_PREPARE_REFUSED"},
        {"recipient key moved",
            [](MaterialBuilderTest &t) {
                // Pair 10 gives a valid bundle under an identity other than the pinned pair 9, so
                // only the comparison with the pin can refuse it.
                const auto other = recipientPair(10);
                auto signal = EmergencySignalStore::create(other.view());
                t.attempts->answer = t.answerFor(EmergencySignalStore(signal).generatePreKey(41));
            },
            "EMERGENCY_RECIPIENT_KEY_MOVED"},
        {"expired attempt", [](MaterialBuilderTest &t) { t.now = t.expiresAt; },
            "EMERGENCY_ATTEMPT_EXPIRED"},
        {"attempt expiring while prepared",
            [](MaterialBuilderTest &t) {
                // At the start of the build the attempt still has five minutes left, and the clock
                // moves only inside the prepare call. The failure therefore proves a second time
                // check after the answer arrives. A clock equal to expiresAt already counts as
                // expired.
                t.attempts->onPrepare = [&t]() -> QCoro::Task<void> {
                    t.now = t.expiresAt;
                    co_return;
                };
            },
            "EMERGENCY_ATTEMPT_EXPIRED"},
        {"unlock no longer live", [](MaterialBuilderTest &t) { t.live = false; },
            "EMERGENCY_ATTEMPT_EXPIRED"},
        {"two keys for one recipient",
            [](MaterialBuilderTest &t) {
                // The added entry is an exact copy, so the case shows that a repeated recipient is
                // refused rather than merged.
                t.attempts->answer["keys"].push_back(t.attempts->answer["keys"][0]);
            },
            "EMERGENCY_PREPARATION_INVALID"},
        {"a settings signer of another serial",
            [](MaterialBuilderTest &t) { t.attempts->answer["settings"]["signerSerial"] = 7; },
            "EMERGENCY_SETTINGS_REJECTED"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the good state before the case is arranged; otherwise a refusal or moved clock
        // from the previous case would decide the result.
        SetUp();
        c.arrange(*this);
        EXPECT_EQ(codeOf(build()), c.code);
    }
}

// The server's numbers are whole numbers: the same value written as a real number, one past
// 64 bits or one no integer holds is refused like a member of the wrong type.
TEST_F(MaterialBuilderTest, ANumberOfThePrepareAnswerThatIsNotAWholeNumberIsRefused)
{
    // JSON pointers to numeric members of the answer; "/keys/0/keyId" is the id of the first
    // reserved key.
    const char *const members[] = {"/settings/revision", "/settings/signerSerial",
        "/settings/recipients/0/keyVersion", "/settingsCertificate/serial",
        "/settingsCertificate/rootVersion", "/keys/0/keyVersion", "/keys/0/keyId"};
    const struct
    {
        const char *name;
        // Takes the valid number and returns the refused form. For 1 these are 1.0, 1.5, 1e300 and
        // 18446744073709551615. A plain get of a 64-bit integer would not object: it would turn
        // 1.0 and 1.5 into 1 and wrap the last one to -1, so the builder has to look at the JSON
        // type and range.
        std::function<Json(const Json &)> form;
    } forms[] = {
        {"as a real number", [](const Json &v) { return Json(double(v.get<std::int64_t>())); }},
        {"with a fraction",
            [](const Json &v) { return Json(double(v.get<std::int64_t>()) + 0.5); }},
        {"far past 64 bits", [](const Json &) { return Json::parse("1e300"); }},
        {"just past 63 bits",
            [](const Json &) { return Json(std::numeric_limits<std::uint64_t>::max()); }},
    };
    for (const char *member : members) {
        for (const auto &form : forms) {
            SCOPED_TRACE(std::string(member) + " " + form.name);
            SetUp();
            // A reference into the answer itself, so the next line reads the old value and
            // overwrites it in place. Seven members in four forms make 28 builds.
            auto &slot = attempts->answer[Json::json_pointer(member)];
            slot = form.form(slot);
            EXPECT_EQ(codeOf(build()), "EMERGENCY_PREPARATION_INVALID");
        }
    }
}

} // namespace
} // namespace emergency::testing
