// The service-chat records through the registry, and the checks that refuse service-chat answers
// as a whole.
#include "api/model/service_chat_card.h"
#include "api/model/service_chat_checks.h"
#include "api/model/service_chat_page.h"
#include "api/model/service_chat_summary.h"
#include "record_table.h"

#include <gtest/gtest.h>

using namespace api;
using namespace api::test;

namespace {

// A template: the $ID and $T marks have to go through sub() before the text is read as a card,
// since a mark is not a time. The keys stand in member order because the round trip compares text.
const std::string kCard
    = R"({"id":"$ID","sequence":4,"type":"device.pin-locked","payloadVersion":1,)"
      R"("occurredAt":"$T","subjectDeviceId":"$ID","deviceName":"Mac","platform":"macos",)"
      R"("lockedUntil":"$T","unread":true})";
// Uses kCard, so it has to stay below it for the initialization order to hold. The numbers agree
// with each other: the latest sequence is 4, reading has reached 3, and one card is unread.
// "latest" comes last, which lets a later test cut it off by position.
const std::string kSummary
    = R"({"visible":true,"unreadCount":1,"latestSequence":4,"liveAfterSequence":0,)"
      R"("deletedThroughSequence":0,"readThroughSequence":3,"notifiedThroughSequence":3,)"
      R"("pendingThroughSequence":4,"serverNow":"$T","historyAvailableAt":"$T",)"
      R"("historyAvailable":true,"latest":)"
    + kCard + "}";
// One flag is true and the others false, so a round trip that mixed up or reset flags would show.
const std::string kErrors = R"({"authorityRequired":false,"invalidCursor":true,"notFound":false})";

// Each text must already be in the form the writer produces: all flags present, full times, and no
// null for a member that is dropped when absent. The notice with count -1 shows that reading does
// not judge ranges; that is left to the checks tested at the end.
std::vector<RoundTrip> roundTrips()
{
    return {
        trip<ServiceChatSummary>(kSummary),
        trip<ServiceChatResponse>(
            R"({"chat":)" + kSummary + R"(,"errors":)" + kErrors + R"(,"ok":true})"),
        trip<ServiceChatErrors>(kErrors),
        trip<ServiceChatReadRequest>(R"({"through":42})"),
        trip<ServiceChatClearRequest>(R"({"operationId":"$ID"})"),
        trip<ServiceChatAckRequest>(R"({"through":42})"),
        trip<ServiceNoticeResponse>(
            R"({"notice":{"through":4,"type":"device.connected","count":2},"ok":true})"),
        trip<ServiceNotice>(R"({"through":4,"type":"x","count":-1})"),
        trip<ServiceCard>(kCard),
        trip<ServiceChatPage>(R"({"events":[)" + kCard
            + R"(],"next":4,"through":9,"more":false,)"
              R"("summary":)"
            + kSummary + "}"),
        trip<ServiceChatPageResponse>(R"({"errors":)" + kErrors + R"(,"ok":false})"),
    };
}

TEST(ServiceChatRecords, EveryRecordRoundTripsInMemberOrder)
{
    const auto trips = roundTrips();
    // Guards the table itself: a record added or dropped without updating this number fails. The
    // helper below does the rest, filling in the marks and looking for each name exactly once in
    // the standard registry.
    EXPECT_EQ(trips.size(), 11u)
        << "8 summary, notice and request records, 3 page and card records";
    checkRoundTrips(trips);
    // The names must be listed in member order, because the helper builds its expected text from
    // this list.
    checkFlagRecords(
        {flagRecord<ServiceChatErrors>({"authorityRequired", "invalidCursor", "notFound"})});
}

// Absent members fall into three groups when written back: latest and lockedUntil appear as null,
// a missing events list becomes an empty list, and chat, notice, page and errors leave no key.
TEST(ServiceChatRecords, AbsentAndNullMembersReadAndWriteAsTheirPresenceSays)
{
    // Cuts from the comma before "latest" to the end, which removes the closing brace too. The
    // users of this text therefore add what is missing: a plain "}" for the input, and a null
    // latest with the brace for the output.
    const std::string noLatest = std::string(kSummary).substr(0, kSummary.find(R"(,"latest":)"));
    // The errors object in the last row is present but empty, so it comes back with its three
    // flags written as false. An absent errors object stays absent, as the row with ok alone
    // shows.
    const RewriteCase cases[] = {
        rewrite<ServiceChatSummary>(
            "no latest notice", noLatest + "}", noLatest + R"(,"latest":null})"),
        rewrite<ServiceChatResponse>("ok alone", R"({"ok":true})", R"({"ok":true})"),
        rewrite<ServiceChatResponse>(
            "a null chat when refused", R"({"chat":null,"ok":false})", R"({"ok":false})"),
        rewrite<ServiceNoticeResponse>(
            "a null notice", R"({"notice":null,"ok":true})", R"({"ok":true})"),
        rewrite<ServiceCard>("a card without lockedUntil and with an extra key",
            R"({"id":"i","sequence":1,"type":"t","payloadVersion":1,"occurredAt":"$T",)"
            R"("subjectDeviceId":"d","deviceName":"n","platform":"p","unread":false,"extra":1})",
            R"({"id":"i","sequence":1,"type":"t","payloadVersion":1,"occurredAt":"$T",)"
            R"("subjectDeviceId":"d","deviceName":"n","platform":"p","lockedUntil":null,)"
            R"("unread":false})"),
        rewrite<ServiceChatPage>("a page without events",
            R"({"next":0,"through":0,"more":false,"summary":)" + kSummary + "}",
            R"({"events":[],"next":0,"through":0,"more":false,"summary":)" + kSummary + "}"),
        rewrite<ServiceChatPageResponse>("a null page", R"({"page":null,"errors":{},"ok":false})",
            R"({"errors":{"authorityRequired":false,"invalidCursor":false,"notFound":false},)"
            R"("ok":false})"),
    };
    checkRewrites(cases);
    // The two request types write the same body for the same number, {"through":7}, so they differ
    // in the route they are sent to and not in their content.
    EXPECT_EQ(write(ServiceChatReadRequest {7}), write(ServiceChatAckRequest {7}));
}

// One missing member deep inside an answer fails the whole read: a single card without an id takes
// down the page and the response around it.
TEST(ServiceChatRecords, UnreadableAnswersFailAsAWhole)
{
    // Each expected text is a part of the message, so the wrapping around it may vary. A page
    // without its summary fails inside the nested builder, at the first required member, visible.
    // When next is missing as well, the summary is still what gets reported, so nested records are
    // built before the page's own members are checked for null.
    const ReadFailureCase cases[] = {
        readFailure<ServiceChatSummary>("a summary without historyAvailableAt",
            R"({"visible":true,"unreadCount":0,"latestSequence":0,"liveAfterSequence":0,)"
            R"("deletedThroughSequence":0,"readThroughSequence":0,"notifiedThroughSequence":0,)"
            R"("pendingThroughSequence":0,"serverNow":"$T","historyAvailable":true})",
            R"("ServiceChatSummary" with null for non-nullable field "historyAvailableAt")"),
        readFailure<ServiceCard>("a card with a null unread",
            R"({"id":"i","sequence":1,"type":"t","payloadVersion":1,"occurredAt":"$T",)"
            R"("subjectDeviceId":"d","deviceName":"n","platform":"p","unread":null})",
            R"("ServiceCard" with null for non-nullable field "unread")"),
        readFailure<ServiceChatPage>("a page without summary",
            R"({"next":0,"through":0,"more":false})",
            R"(nested builder for field "summary" threw: Tried to construct class )"
            R"("ServiceChatSummary" with null for non-nullable field "visible")"),
        readFailure<ServiceChatPage>("a page without next and summary",
            R"({"through":0,"more":false})", R"(nested builder for field "summary")"),
        readFailure<ServiceChatPage>("a page without next",
            R"({"through":0,"more":false,"summary":)" + kSummary + "}",
            R"("ServiceChatPage" with null for non-nullable field "next")"),
        readFailure<ServiceChatPageResponse>("a card without id",
            R"({"ok":true,"page":{"events":[{"sequence":1,"type":"t","payloadVersion":1,)"
            R"("occurredAt":"$T","subjectDeviceId":"d","deviceName":"n","platform":"p",)"
            R"("unread":true}],"next":1,"through":1,"more":false,"summary":)"
                + kSummary + "}}",
            R"("ServiceCard" with null for non-nullable field "id")"),
        readFailure<ServiceNoticeResponse>("a notice without count",
            R"({"ok":true,"notice":{"through":1,"type":"t"}})",
            R"("ServiceNotice" with null for non-nullable field "count")"),
        readFailure<ServiceChatPageResponse>(
            "no ok", R"({})", R"("ServiceChatPageResponse" with null for non-nullable field "ok")"),
    };
    checkReadFailures(cases);
}

TEST(ServiceChatRecords, EqualityTakesEveryMemberAndTheOrder)
{
    // The marks are filled in before reading, because serverNow and the card's times have to
    // parse.
    const auto summary = read<ServiceChatSummary>(sub(kSummary));
    auto later = summary;
    // Changes a plain time member that no other member depends on, so equality has to compare it
    // directly.
    later.serverNow = core::UtcTime::parse("2031-01-01T00:00:00Z");
    EXPECT_FALSE(summary == later);
    // This variable hides the read function for the rest of the test, which is why the page below
    // is read with the qualified name.
    auto read = summary;
    // Changes a member of the nested card and leaves the summary's own members alone, so equality
    // has to go down into latest. The text read above contains a card, so there is one to change.
    read.latest->unread = false;
    EXPECT_FALSE(summary == read);
    auto page = api::test::read<ServiceChatPage>(sub(R"({"events":[)" + kCard + "," + kCard
        + R"(],"next":4,"through":4,"more":false,"summary":)" + kSummary + "}"));
    // Both cards come from the same text and are equal. Without this change, swapping them would
    // give an equal page and the order would not be tested.
    page.events[1].sequence = 5;
    auto swapped = page;
    std::swap(swapped.events[0], swapped.events[1]);
    EXPECT_FALSE(page == swapped);
}

// Turns a check into a string for the table: the refusal's code, or "accepted" when nothing is
// thrown. An exception of another type is not caught and fails the test.
std::string refusedCode(const std::function<void()> &check)
{
    try {
        check();
    } catch (const ServiceChatAnswerRefused &e) {
        // The user sees one and the same message whatever the reason, so the code is the only
        // thing that tells refusals apart.
        EXPECT_EQ(e.message(),
            "Не удалось загрузить служебный чат. Проверьте связь и повторите попытку.");
        return e.code();
    }
    return "accepted";
}

// Builds answers directly as records instead of JSON, so values that read without trouble, such as
// a negative count, reach the checks.
TEST(ServiceChatChecks, AnswersAreRefusedWholeWhenAnyPartFails)
{
    const auto summary = read<ServiceChatSummary>(sub(kSummary));
    // A copy taken from the summary's latest card, which the text above includes. The pages below
    // are built from it.
    const auto card = *summary.latest;
    // Spoils the second of two cards, so a check that looked at the first one alone would accept
    // the page. Each call builds a new page, so rows do not affect each other. The unspoiled page
    // holds the same card twice and is accepted, which shows that repeated sequences are not a
    // reason to refuse.
    const auto withCard = [&](const std::function<void(ServiceCard &)> &spoil) {
        ServiceChatPage page {{card, card}, 4, 4, false, summary};
        spoil(page.events[1]);
        return ServiceChatPageResponse {page, std::nullopt, true};
    };
    // Wraps a spoiled copy of the valid summary in an answer with ok set, so the spoiled value is
    // the one reason left to refuse it.
    const auto withSummary = [&](const std::function<void(ServiceChatSummary &)> &spoil) {
        auto s = summary;
        spoil(s);
        return ServiceChatResponse {s, std::nullopt, true};
    };
    const struct
    {
        std::string why;
        std::function<void()> check;
        // The expected code, or "accepted". It names the level that failed: the answer, the
        // summary, the page, the card or the notice.
        std::string code;
    } cases[] = {
        {"a valid summary", [&] { checkServiceChatAnswer(withSummary([](auto &) {})); },
            "accepted"},
        {"no body", [&] { checkServiceChatAnswer(std::nullopt); }, "serviceChatRefused"},
        {"not ok",
            [&] {
                // The summary is valid here, so the refusal comes from ok being false and not from
                // the content.
                checkServiceChatAnswer(ServiceChatResponse {summary, std::nullopt, false});
            },
            "serviceChatRefused"},
        {"ok without chat",
            [&] {
                checkServiceChatAnswer(ServiceChatResponse {std::nullopt, std::nullopt, true});
            },
            "serviceChatRefused"},
        {"a negative unread count",
            [&] { checkServiceChatAnswer(withSummary([](auto &s) { s.unreadCount = -1; })); },
            "invalidServiceSummary"},
        {"a negative latest sequence",
            [&] { checkServiceChatAnswer(withSummary([](auto &s) { s.latestSequence = -1; })); },
            "invalidServiceSummary"},
        {"a negative deleted-through",
            [&] {
                checkServiceChatAnswer(withSummary([](auto &s) { s.deletedThroughSequence = -1; }));
            },
            "invalidServiceSummary"},
        {"a latest card of sequence 0",
            [&] { checkServiceChatAnswer(withSummary([](auto &s) { s.latest->sequence = 0; })); },
            "invalidServiceCard"},
        {"a valid page", [&] { checkServiceChatPageAnswer(withCard([](auto &) {})); }, "accepted"},
        {"a type of 40 units",
            [&] { checkServiceChatPageAnswer(withCard([](auto &c) { c.type.assign(40, 'x'); })); },
            "accepted"},
        {"a type of 41 units",
            [&] { checkServiceChatPageAnswer(withCard([](auto &c) { c.type.assign(41, 'x'); })); },
            "invalidServiceCard"},
        {"a device name of 64 Cyrillic letters",
            [&] {
                // Each of these letters takes two bytes in UTF-8, so the name is 128 bytes long
                // and still accepted. The limit of 64 therefore does not count bytes, and a check
                // on the plain string size would wrongly refuse this name.
                checkServiceChatPageAnswer(withCard([](auto &c) {
                    // The copied card already has the name Mac, which would push the length to 67.
                    c.deviceName.clear();
                    for (int i = 0; i < 64; ++i)
                        c.deviceName += "ж";
                }));
            },
            "accepted"},
        {"a device name of 65 units",
            [&] {
                // One above the limit. Together with the row before it this pins the bound from
                // both sides, as the types of 40 and 41 do.
                checkServiceChatPageAnswer(withCard([](auto &c) { c.deviceName.assign(65, 'x'); }));
            },
            "invalidServiceCard"},
        {"51 cards",
            [&] {
                auto answer = withCard([](auto &) {});
                // Replaces the two cards with 51 valid copies, so the number of cards is what gets
                // the page refused, and the code is the page's and not a card's.
                answer.page->events.assign(51, card);
                checkServiceChatPageAnswer(answer);
            },
            "invalidServicePage"},
        {"a negative next",
            [&] {
                auto answer = withCard([](auto &) {});
                answer.page->next = -1;
                checkServiceChatPageAnswer(answer);
            },
            "invalidServicePage"},
        {"a page whose summary is broken",
            [&] {
                auto answer = withCard([](auto &) {});
                // The summary inside a page is held to the same rules as one answered alone, and
                // its failure keeps the summary's code.
                answer.page->summary.unreadCount = -3;
                checkServiceChatPageAnswer(answer);
            },
            "invalidServiceSummary"},
        {"no notice",
            [&] {
                // An absent notice with ok set is a normal answer, meaning that there is nothing
                // to notify about.
                checkServiceNoticeAnswer(ServiceNoticeResponse {std::nullopt, true});
            },
            "accepted"},
        {"a notice of count 0",
            [&] {
                // A notice that is present has to count at least one card. Through is 3 here, so
                // the count alone is at fault.
                checkServiceNoticeAnswer(ServiceNoticeResponse {ServiceNotice {3, "t", 0}, true});
            },
            "invalidServiceNotice"},
        {"a notice through 0",
            [&] {
                // The opposite case: the count is fine, and through is 0 where the lowest card
                // sequence is 1.
                checkServiceNoticeAnswer(ServiceNoticeResponse {ServiceNotice {0, "t", 1}, true});
            },
            "invalidServiceNotice"},
        {"an acknowledgement not ok",
            [&] {
                // The missing notice would be accepted, so it is ok being false that refuses the
                // acknowledgement.
                checkServiceAckAnswer(ServiceNoticeResponse {std::nullopt, false});
            },
            "serviceChatRefused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A mismatch does not stop the loop, so one run reports all failing rows, each under its
        // own description.
        EXPECT_EQ(refusedCode(c.check), c.code);
    }
}

} // namespace
