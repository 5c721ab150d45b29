// Safety numbers. The expected strings and bytes were produced by the reference library
// (libsignal 0.103, Fingerprint.new) for the keys of private keys 11×32 and 22×32.
#include "sigproto_test_util.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sigproto/errors.h>
#include <sigproto/fingerprint.h>
#include <string>

using sigproto::Bytes;
using sigproto::ErrorCode;
using sigproto::Fingerprint;
using sigproto::ScannableFingerprint;

namespace {

using sigproto::test::error_code_of;
using sigproto::test::hex;

// Takes the characters as they are, without hex decoding: an identifier goes into the fingerprint
// as the bytes of its text.
Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// A serialized key has 33 bytes, the type byte 05 and 32 key bytes. The cases below that drop the
// first or the last byte rely on this.
const Bytes kKeyA = hex("057b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f13");
const Bytes kKeyB = hex("050faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20");
const Bytes kIdA = text("8f0d2e64-3b1a-4c5e-9a7b-2d4f6e8a0c1b");
const Bytes kIdB = text("1c2b3a49-5867-4f9e-8d7c-6b5a49382716");

// One row holds what both users must get for the same inputs: a single display string, but two
// scannable codes, since each user puts their own half first.
struct Expected
{
    std::uint32_t version, iterations;
    const char *display, *scannable_a, *scannable_b;
};

// The first two rows differ only in version, which changes the version byte of the scannable code
// and leaves the display string alone. The third row has fewer iterations, which changes both the
// digits and the hashes.
const Expected kReference[] = {
    {2, 5200, "405566325244051446473726198615682282885929524832798272093001",
        "080212220a2042bfa16a040939c52c1b03f22b5b1455d5cb300f8c8c7c60001d9d21da0938111a220a20f28582"
        "ff"
        "ec2a22f5d7748f2ec45cb31ba167b267cb206ae44d79f211d8778664",
        "080212220a20f28582ffec2a22f5d7748f2ec45cb31ba167b267cb206ae44d79f211d87786641a220a2042bfa1"
        "6a"
        "040939c52c1b03f22b5b1455d5cb300f8c8c7c60001d9d21da093811"},
    {1, 5200, "405566325244051446473726198615682282885929524832798272093001",
        "080112220a2042bfa16a040939c52c1b03f22b5b1455d5cb300f8c8c7c60001d9d21da0938111a220a20f28582"
        "ff"
        "ec2a22f5d7748f2ec45cb31ba167b267cb206ae44d79f211d8778664",
        "080112220a20f28582ffec2a22f5d7748f2ec45cb31ba167b267cb206ae44d79f211d87786641a220a2042bfa1"
        "6a"
        "040939c52c1b03f22b5b1455d5cb300f8c8c7c60001d9d21da093811"},
    {2, 2, "346151911709212931283517934765855318912397629359044551673291",
        "080212220a20ccc16589fbcb1a1ed4431fa61ce4dd1ac9f9b8e061580e14ace8d69db88b98de1a220a20d99dde"
        "e8"
        "57a623719bad4b20122cbc6ca01056080d3d00c3eb5cd96a9f8d8167",
        "080212220a20d99ddee857a623719bad4b20122cbc6ca01056080d3d00c3eb5cd96a9f8d81671a220a20ccc165"
        "89"
        "fbcb1a1ed4431fa61ce4dd1ac9f9b8e061580e14ace8d69db88b98de"},
};

} // namespace

TEST(Fingerprint, MatchesReferenceLibraryForBothUsers)
{
    for (const auto &e : kReference) {
        SCOPED_TRACE("version " + std::to_string(e.version) + ", iterations "
            + std::to_string(e.iterations));
        // The two calls swap the local and remote pairs, as the two phones would. The display
        // string must not depend on that order, while the scannable code must.
        const auto a = Fingerprint::create(e.version, e.iterations, kIdA, kKeyA, kIdB, kKeyB);
        const auto b = Fingerprint::create(e.version, e.iterations, kIdB, kKeyB, kIdA, kKeyA);
        EXPECT_EQ(a.display(), e.display);
        EXPECT_EQ(b.display(), e.display); // both users read the same number
        EXPECT_EQ(a.scannable().serialize(), hex(e.scannable_a));
        EXPECT_EQ(b.scannable().serialize(), hex(e.scannable_b));
        // The version field takes 2 bytes, and each of the two sub-messages takes 2 bytes of
        // header, 2 bytes of content header and a 32-byte hash: 2 + 36 + 36 = 74.
        EXPECT_EQ(a.scannable().serialize().size(), 74u);

        EXPECT_TRUE(a.scannable().compare(hex(e.scannable_b)));
        EXPECT_TRUE(b.scannable().compare(hex(e.scannable_a)));
        // Comparison is crosswise: their local half has to equal our remote half and the reverse.
        // Our own code has the halves in the same order as ours, so it does not match.
        EXPECT_FALSE(a.scannable().compare(hex(e.scannable_a))); // one's own code
    }
}

TEST(Fingerprint, CompareDetectsAnotherKeyOrIdentifier)
{
    const Bytes key_m = hex("05" + std::string(64, '7'));
    const auto a = Fingerprint::create(2, 5200, kIdA, kKeyA, kIdB, kKeyB);
    // B holds key_m in place of A's real key, while A still holds the right key for B. One wrong
    // half is enough to change the number and to fail the scan.
    const auto b_sees_mitm = Fingerprint::create(2, 5200, kIdB, kKeyB, kIdA, key_m);
    // Here both keys are right and only the identifier B uses for A differs, which shows that
    // identifiers are part of the hash.
    const auto b_other_id = Fingerprint::create(2, 5200, kIdB, kKeyB, text("someone-else"), kKeyA);
    EXPECT_NE(b_sees_mitm.display(), a.display());
    EXPECT_FALSE(a.scannable().compare(b_sees_mitm.scannable().serialize()));
    EXPECT_FALSE(a.scannable().compare(b_other_id.scannable().serialize()));
}

TEST(Fingerprint, ScannableFormRoundTrips)
{
    const auto a = Fingerprint::create(2, 5200, kIdA, kKeyA, kIdB, kKeyB);
    const auto parsed = ScannableFingerprint::deserialize(a.scannable().serialize());
    EXPECT_EQ(parsed.version(), 2u);
    // Equal bytes after parsing and writing again show that both hashes survive as well as the
    // version.
    EXPECT_EQ(parsed.serialize(), a.scannable().serialize());
}

TEST(Fingerprint, RejectsBadArgumentsAndMalformedScans)
{
    const auto a = Fingerprint::create(2, 5200, kIdA, kKeyA, kIdB, kKeyB);
    const Bytes theirs = hex(kReference[0].scannable_b);
    // The inner lambda holds its own copy of the bytes, because it runs only in the loop at the
    // end. The fingerprint is held by reference and so must outlive the table of cases.
    const auto compare = [&a](Bytes b) { return [&a, b] { a.scannable().compare(b); }; };
    const auto create = [](std::uint32_t iterations, Bytes key) {
        return [iterations, key] { Fingerprint::create(2, iterations, kIdA, key, kIdB, kKeyB); };
    };
    Bytes truncated = theirs;
    truncated.pop_back();
    // The first two bytes are the tag of the version field and its value, so this leaves a
    // well-formed message that merely lacks a version.
    Bytes without_version(theirs.begin() + 2, theirs.end());
    Bytes version1 = theirs;
    // Index 1 is the version value behind its tag. The hashes stay those of a matching code, so
    // the version alone causes the error.
    version1[1] = 0x01;
    // Field 2 as a varint instead of a sub-message.
    Bytes wrong_wire_type = hex("0802"
                                "1001"
                                "1a220a20"
        + std::string(64, '0'));
    // Remote sub-message present but empty: no content.
    Bytes empty_remote = hex("080212220a20" + std::string(64, '0') + "1a00");

    // One iteration is refused although the reference table uses two, which pins the lower bound.
    // The code without a version appears twice with different results: compare counts it as
    // version 0 and reports a mismatch, while deserialize calls it malformed.
    const struct
    {
        const char *why;
        std::function<void()> run;
        ErrorCode code;
    } cases[] = {
        {"one iteration", create(1, kKeyA), ErrorCode::InvalidArgument},
        {"too many iterations", create(1000001, kKeyA), ErrorCode::InvalidArgument},
        {"key without type byte", create(5200, Bytes(kKeyA.begin() + 1, kKeyA.end())),
            ErrorCode::BadKeyType},
        {"key one byte short", create(5200, Bytes(kKeyA.begin(), kKeyA.end() - 1)),
            ErrorCode::BadKeyLength},
        {"their code from version 1", compare(version1), ErrorCode::FingerprintVersionMismatch},
        {"their code without version (counts as 0)", compare(without_version),
            ErrorCode::FingerprintVersionMismatch},
        {"truncated code", compare(truncated), ErrorCode::FingerprintParsing},
        {"wrong wire type", compare(wrong_wire_type), ErrorCode::FingerprintParsing},
        {"remote without content", compare(empty_remote), ErrorCode::FingerprintParsing},
        {"not protobuf at all", compare(text("hello")), ErrorCode::FingerprintParsing},
        {"deserialize without version", [&] { ScannableFingerprint::deserialize(without_version); },
            ErrorCode::FingerprintParsing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(error_code_of(c.run), c.code);
    }
}

// A protobuf tag is the field number times 8 plus the wire type. 0x20 is field 4 as a varint and
// 0x2a is field 5 with a length; 0x2b opens group 5 and 0x2c closes it, which is why 2c alone is
// an error.
TEST(Fingerprint, CompareFollowsProtobufRulesOfTheReference)
{
    const auto a = Fingerprint::create(2, 5200, kIdA, kKeyA, kIdB, kKeyB);
    const std::string theirs = kReference[0].scannable_b;
    // Checked against the reference library: unknown fields (groups too) are skipped; a repeated
    // sub-message merges, so a later empty one keeps the content; content of another length
    // simply does not match; a stray end-group tag is malformed.
    EXPECT_TRUE(a.scannable().compare(hex(theirs + "2001" + "2a03616263")));
    EXPECT_TRUE(a.scannable().compare(hex(theirs + "2b08012c")));
    EXPECT_TRUE(a.scannable().compare(hex("0801" + theirs))); // the last version wins
    EXPECT_EQ(error_code_of([&] { a.scannable().compare(hex(theirs + "2c")); }),
        ErrorCode::FingerprintParsing);
    // The empty remote sub-message is accepted here because the earlier one already gave the
    // content. In the test above the same two bytes are the only remote part, and parsing fails.
    EXPECT_TRUE(a.scannable().compare(hex(theirs + "1a00")));
    // This later sub-message does carry content, one zero byte, which replaces the 32-byte hash.
    // The outcome is a plain false and not a parsing error.
    EXPECT_FALSE(a.scannable().compare(hex(theirs + "1a030a0100")));
}
