// PinApi against the stand-in server: the four legacy PIN operations with what each sends (method,
// path, body, the proof header) and how its answer reads, the refusal flags, the refused proofs
// the server answers with 403 and a code, and a request that would carry two PIN authorities.
#include "api/operations/pin_api.h"
#include "pin_fixture.h"

using namespace api;
using namespace api::test;

namespace {

// Adds only the PIN operations to the shared PIN fixture.
class PinApiTest : public PinTest
{
protected:
    PinApi pins() const { return PinApi(client(), standardSerializers()); }
};

// Both configurePin and changePin send this same two-member body. The proof of the current PIN is
// not part of it and travels in a header.
QJsonObject saltAndProof(const std::string &salt, const std::string &proof)
{
    return {{"salt", QString::fromStdString(salt)}, {"proof", QString::fromStdString(proof)}};
}

// Walks one account through the life of a PIN: none, configured, changed, removed.
TEST_F(PinApiTest, EveryOperationSendsItsRequestAndReadsItsAnswer)
{
    const auto alice = signUp("alice");
    const auto api = pins();
    const auto salt = randomBase64(16);
    const auto proof = randomBase64(32);
    const auto newSalt = randomBase64(16);
    const auto newProof = randomBase64(32);
    const auto noBody = QJsonValue::Null;
    // Builds fresh options from alice's credentials each time, so a proof used in one case does
    // not linger in the next.
    const auto withProof
        = [&](const std::string &p) { return withHeader(alice.auth(), "X-Pin-Proof", p); };

    // The order matters, as each case starts from the state the one before it left. Moving or
    // removing one changes what the later ones should see.
    const std::vector<OperationCase> cases = {
        {"getPinStatus before a PIN",
            [&] {
                // Without a PIN the status is still a full answer with ok set; only its salt and
                // lock time are missing.
                const auto r = answer(api.getPinStatus(alice.auth()));
                EXPECT_TRUE(r.ok);
                EXPECT_FALSE(r.status.configured);
                EXPECT_EQ(r.status.salt, std::nullopt);
                EXPECT_EQ(r.status.lockedUntil, std::nullopt);
                EXPECT_EQ(r.errors, std::nullopt);
            },
            [&] {
                return Seen {"GET", "/api/v1/pin", {}, noBody, alice.secret};
            }},
        {"configurePin",
            [&] {
                // Sets the salt and proof that the next three cases depend on.
                EXPECT_TRUE(answer(api.configurePin({salt, proof}, alice.auth())).ok);
            },
            [&] {
                return Seen {"POST", "/api/v1/pin", {}, saltAndProof(salt, proof), alice.secret};
            }},
        {"getPinStatus with a PIN",
            [&] {
                const auto r = answer(api.getPinStatus(alice.auth()));
                EXPECT_TRUE(r.status.configured);
                // The server hands the salt back as it was sent. The proof is not part of what is
                // checked.
                EXPECT_EQ(r.status.salt, salt);
            },
            [&] {
                return Seen {"GET", "/api/v1/pin", {}, noBody, alice.secret};
            }},
        {"configurePin again is alreadyConfigured",
            [&] {
                // Even the identical salt and proof are refused the second time, so a repeated
                // configurePin is not treated as harmless.
                const auto r = answer(api.configurePin({salt, proof}, alice.auth()));
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(trueFlags(r.errors), std::vector<std::string> {"alreadyConfigured"});
            },
            [&] {
                return Seen {"POST", "/api/v1/pin", {}, saltAndProof(salt, proof), alice.secret};
            }},
        {"changePin with the current proof",
            [&] {
                // The current proof goes in the header and the new pair in the body. From here on
                // newProof is the valid one.
                EXPECT_TRUE(answer(api.changePin({newSalt, newProof}, withProof(proof))).ok);
                EXPECT_EQ(seenHeader("x-pin-proof"), proof);
                // A proof alone must not bring a grant header along.
                EXPECT_EQ(seenHeader("x-pin-grant"), std::nullopt);
            },
            [&] {
                return Seen {
                    "PUT", "/api/v1/pin", {}, saltAndProof(newSalt, newProof), alice.secret};
            }},
        {"changePin with a malformed salt is invalidInput",
            [&] {
                // The salt has 8 Base64 characters with two for padding, which is 4 bytes where
                // the other salts have 16. The proof in the header is the valid one, so only the
                // salt can be at fault.
                const auto r = answer(api.changePin({"c2FsdA==", newProof}, withProof(newProof)));
                EXPECT_EQ(trueFlags(r.errors), std::vector<std::string> {"invalidInput"});
            },
            [&] {
                return Seen {
                    "PUT", "/api/v1/pin", {}, saltAndProof("c2FsdA==", newProof), alice.secret};
            }},
        {"removePin sends no body",
            [&] {
                // Succeeds with newProof, which also shows that the refused change before it left
                // the PIN as it was.
                EXPECT_TRUE(answer(api.removePin(withProof(newProof))).ok);
                EXPECT_EQ(seenHeader("x-pin-proof"), newProof);
            },
            [&] {
                // The expected body is null, so a DELETE that sent even an empty object would fail
                // here.
                return Seen {"DELETE", "/api/v1/pin", {}, noBody, alice.secret};
            }},
        {"changePin without a PIN is notConfigured",
            [&] {
                // The proof was valid until the removal just before. With no PIN left, the answer
                // is a flag in the body and not a failed proof.
                const auto r = answer(api.changePin({newSalt, newProof}, withProof(newProof)));
                EXPECT_EQ(trueFlags(r.errors), std::vector<std::string> {"notConfigured"});
            },
            [&] {
                return Seen {
                    "PUT", "/api/v1/pin", {}, saltAndProof(newSalt, newProof), alice.secret};
            }},
        {"removePin without a PIN is a plain refusal",
            [&] { EXPECT_FALSE(answer(api.removePin(withProof(newProof))).ok); },
            [&] {
                return Seen {"DELETE", "/api/v1/pin", {}, noBody, alice.secret};
            }},
    };
    // The lambdas capture by reference, so they must run while the locals above are alive, as they
    // do here.
    run(cases);
}

// The code of a refused proof, read from the failure's body as the legacy client does.
template <class T> std::optional<std::string> refusalCode(QCoro::Task<Response<T>> task)
{
    // Takes over the started call and waits for it to end, whether with an answer or a failure.
    const auto outcome = settle(std::move(task));
    const auto failure = outcome.template failure<core::HttpFailure>();
    // A success or another kind of failure gives nullopt, which equals none of the expected codes,
    // so the comparison at the caller fails and no crash follows.
    if (!failure || failure->kind() != core::HttpFailureKind::BadResponse)
        return std::nullopt;
    // A wrong status is reported, but the code is still returned, so one run shows both.
    EXPECT_EQ(failure->response()->status, 403);
    return failure->responseCode();
}

// Uses its own account, so the lock it provokes cannot reach the other tests' accounts.
TEST_F(PinApiTest, RefusedProofsFailWithTheServersCode)
{
    const auto bob = signUp("bob");
    const auto api = pins();
    // Two proofs are needed to tell an outdated one from a wrong one: first belongs to the
    // replaced PIN, second to the current one.
    const auto first = randomBase64(32);
    const auto second = randomBase64(32);
    // Both setup steps are asserted, because the codes below mean nothing unless the PIN was set
    // and then changed.
    ASSERT_TRUE(answer(api.configurePin({randomBase64(16), first}, bob.auth())).ok);
    ASSERT_TRUE(answer(
        api.changePin({randomBase64(16), second}, withHeader(bob.auth(), "X-Pin-Proof", first)))
                    .ok);

    // Sends a change with the given proof, or with no proof header for nullopt. The new salt and
    // proof are random, but every call through it here is refused, so second remains the current
    // proof.
    const auto change = [&](const std::optional<std::string> &proof) {
        auto options = bob.auth();
        if (proof)
            options.headers.set("X-Pin-Proof", QByteArray::fromStdString(*proof));
        return api.changePin({randomBase64(16), randomBase64(32)}, options);
    };
    // An outdated proof has its own code, apart from pinInvalid, so a client can tell that the PIN
    // was changed elsewhere.
    EXPECT_EQ(refusalCode(change(first)), "pinChanged") << "the proof of the earlier PIN";
    EXPECT_EQ(refusalCode(change(std::nullopt)), "pinInvalid") << "no proof at all";
    // A refused removal stands in the same run of wrong proofs as the refused changes.
    EXPECT_EQ(refusalCode(api.removePin(withHeader(bob.auth(), "X-Pin-Proof", randomBase64(32)))),
        "pinInvalid");
    EXPECT_EQ(refusalCode(change(randomBase64(32))), "pinInvalid");
    // Counting from the request without a proof, this is the fourth refusal in the run, the last
    // before the lock. Another refused call added above would bring the lock forward and break
    // this line.
    EXPECT_EQ(refusalCode(change(randomBase64(32))), "pinInvalid");
    // The fifth wrong proof in a row locks entry, even for the right proof, and the status says
    // until when.
    EXPECT_EQ(refusalCode(change(randomBase64(32))), "pinLocked");
    // The same proof would have been accepted before the lock, so the lock is checked ahead of the
    // proof.
    EXPECT_EQ(refusalCode(change(second)), "pinLocked");
    const auto status = answer(api.getPinStatus(bob.auth())).status;
    // Guards the dereference below; an unlocked account has no lock time.
    ASSERT_TRUE(status.lockedUntil);
    // The clock is read after the answer arrived, so the lock must reach beyond the call itself.
    EXPECT_GT(*status.lockedUntil, core::UtcTime::now());
}

// Checks only what is sent. What the server makes of two authorities is left open, which is why
// the outcome is discarded.
TEST_F(PinApiTest, ARequestWithBothPinAuthoritiesGoesAsGiven)
{
    // Which credentials may go together is the caller's rule, not the template's.
    const auto carol = signUp("carol");
    const auto proof = randomBase64(32);
    const auto grant = randomBase64(32);
    // The two headers are given in different letter case on purpose of the caller's freedom; both
    // are looked up in lower case in the server's log.
    auto options = withHeader(carol.auth(), "X-Pin-Proof", proof);
    options.headers.set("x-pin-grant", QByteArray::fromStdString(grant));
    // Counted beforehand because the log may already hold earlier requests. The difference of one
    // shows that the call was neither held back nor repeated.
    const auto before = server().log("DELETE", "/api/v1/pin").size();
    (void)settle(pins().removePin(options));
    const auto sent = server().log("DELETE", "/api/v1/pin");
    // Must hold before last() is used, which needs a log with at least one entry.
    ASSERT_EQ(sent.size(), before + 1);
    const auto headers = sent.last().toObject()["headers"].toObject();
    EXPECT_EQ(headers["x-pin-proof"].toString().toStdString(), proof);
    EXPECT_EQ(headers["x-pin-grant"].toString().toStdString(), grant);
}

// Scripts the server's answers one at a time, since the normal server would not send these shapes.
TEST_F(PinApiTest, AnswersAreReadByTheRecordRules)
{
    const auto dave = signUp("dave");
    const auto api = pins();
    // The free-form errors value keeps the server's key order.
    server().answerNextRaw("GET", "/api/v1/pin", 200,
        R"({"status":{"configured":false,"salt":null,"lockedUntil":null},"ok":true,)"
        R"("errors":{"zeta":1,"alpha":{"y":2,"b":3}}})");
    // The raw answer is used because a QJsonObject would sort its keys before sending.
    const auto status = answer(api.getPinStatus(dave.auth()));
    ASSERT_TRUE(status.errors);
    // zeta stands before alpha and y before b, so a reader that sorts keys would produce a
    // different text.
    EXPECT_EQ(status.errors->dump(), R"({"zeta":1,"alpha":{"y":2,"b":3}})");

    // An empty answer gives no record; one without status fails with the answer attached.
    server().answerNextRaw("GET", "/api/v1/pin", 200, "");
    // Having no record is not a failure here: the call finishes, and the caller has to check the
    // record.
    EXPECT_FALSE(done(api.getPinStatus(dave.auth())).record);
    // Here status is present but empty, so the required member missing from it is configured.
    server().answerNext("GET", "/api/v1/pin", 200, json(R"({"status":{},"ok":true})"));
    const auto outcome = settle(api.getPinStatus(dave.auth()));
    const auto failure = outcome.failure<core::HttpFailure>();
    ASSERT_TRUE(failure);
    // The HTTP status was 200, so the failure is Other and not the BadResponse that the refused
    // proofs give.
    EXPECT_EQ(failure->kind(), core::HttpFailureKind::Other);
    ASSERT_TRUE(failure->response());
    // The cause has to name the missing member; it is printed when the check fails.
    EXPECT_NE(failure->cause().find("configured"), std::string::npos) << failure->cause();
}

// Copying a value recurses once per level: the free-form errors member nested far past any
// record, well within the answer's byte limit, fails the read as a damaged answer, not the program.
TEST_F(PinApiTest, AnAnswerNestedPastTheDepthBoundIsDamaged)
{
    const auto erin = signUp("erin");
    const auto api = pins();
    // Builds an answer whose errors value is that many nested arrays: withErrors(2) ends in
    // "errors":[[]]}. The object around it adds one level, so the total depth is levels + 1.
    const auto withErrors = [](int levels) {
        return R"({"status":{"configured":false},"ok":true,"errors":)" + std::string(levels, '[')
            + std::string(levels, ']') + "}";
    };
    // The answer's object and its errors at 32 levels in all.
    server().answerNextRaw("GET", "/api/v1/pin", 200, QByteArray::fromStdString(withErrors(31)));
    // 31 + 1 = 32 levels is the deepest answer that must still be read, which fixes the bound from
    // below.
    const auto deepest = answer(api.getPinStatus(erin.auth()));
    ASSERT_TRUE(deepest.errors);
    EXPECT_TRUE(deepest.errors->is_array());

    // 32 gives 33 levels, the first depth past the bound. 100'000 gives about 200 KB of brackets
    // and shows that the depth is stopped before any deep recursion.
    for (const int levels : {32, 100'000}) {
        SCOPED_TRACE(levels);
        server().answerNextRaw(
            "GET", "/api/v1/pin", 200, QByteArray::fromStdString(withErrors(levels)));
        const auto outcome = settle(api.getPinStatus(erin.auth()));
        const auto failure = outcome.failure<core::HttpFailure>();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), core::HttpFailureKind::Other);
        // The answer itself is still attached, so a caller can see its status even though the body
        // was refused.
        ASSERT_TRUE(failure->response());
        // No parsed value is kept, since holding or copying one this deep is what the bound
        // prevents.
        EXPECT_FALSE(failure->response()->json);
    }
}

} // namespace
