/*
 * Exercises the generic record builder and the value behaviour of finished records, using the
 * sample records of the test headers. One half starts from a builder with just its required
 * members filled, then breaks, extends or copies it and looks at the built record or the failure
 * text. The other half starts from a fully filled sample and checks rebuilding, equality, hashing
 * and the printed form. Cases that modify something work on their own copy, so none depends on an
 * earlier one.
 */
#include "api/model/record_hash.h"
#include "api/model/record_text.h"
#include "test_records.h"

#include <gtest/gtest.h>

using namespace api;
using api::test::Credentials;
using api::test::Item;
using api::test::Sample;

namespace {

// Turns the outcome of a build into text, so that success and failure fit the same table column.
// Only BuildFailure is caught; another exception type passes through and fails the test.
std::string buildFailureOf(const std::function<void()> &build)
{
    try {
        build();
    } catch (const BuildFailure &e) {
        return e.what();
    }
    return "(built)";
}

// Sets the required members and nothing else: name, count, enabled, at, and the id of main.
// Members left out here are the ones whose defaults or absence the tests observe.
Builder<Sample> completeBuilder()
{
    Builder<Sample> b;
    b.set(&Sample::name, "n").set(&Sample::count, std::int64_t {1}).set(&Sample::enabled, false);
    b.set(&Sample::at, core::UtcTime {});
    b.nested(&Sample::main).set(&Item::id, "m");
    return b;
}

} // namespace

// Nested builders run before the outer record checks its own members. An entirely empty Sample
// therefore reports the missing id of main, although its name is missing too.
TEST(RecordBuilder, FailsWithTheFixedTextsAndNamesANestedFailureFirst)
{
    const struct
    {
        const char *why;
        std::function<void(Builder<Sample> &)> change;
        const char *text;
    } cases[] = {
        {"complete", [](auto &) {}, "(built)"},
        {"required text missing",
            [](auto &b) {
                b = Builder<Sample>();
                // Without this id the nested failure would be reported first and hide the missing
                // name.
                b.nested(&Sample::main).set(&Item::id, "m");
            },
            R"(Tried to construct class "Sample" with null for non-nullable field "name".)"},
        {"required integer missing, first in member order is named",
            [](auto &b) {
                // The members enabled and at are missing as well, but count precedes them in
                // member order and is the one named.
                auto fresh = Builder<Sample>();
                fresh.set(&Sample::name, "n").nested(&Sample::main).set(&Item::id, "m");
                b = fresh;
            },
            R"(Tried to construct class "Sample" with null for non-nullable field "count".)"},
        {"untouched required nested record is built empty and fails",
            [](auto &b) { b = Builder<Sample>(); },
            R"(Tried to build class "Sample" but nested builder for field "main" threw: Tried to construct class "Item" with null for non-nullable field "id".)"},
        {"touched optional nested record must build",
            [](auto &b) { b.nested(&Sample::login).set(&Credentials::user, "u"); },
            R"(Tried to build class "Sample" but nested builder for field "login" threw: Tried to construct class "Credentials" with null for non-nullable field "token".)"},
        {"a nested record given whole replaces its builder",
            [](auto &b) {
                // Touching login leaves a builder with no user or token, which could not build.
                // Setting a whole Credentials afterwards discards it, so the build succeeds.
                b.nested(&Sample::login);
                b.set(&Sample::login, Credentials {"u", "t"});
            },
            "(built)"},
        {"an optional member may be cleared, even with a default",
            [](auto &b) { b.set(&Sample::flag, std::nullopt).set(&Sample::note, std::nullopt); },
            "(built)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto b = completeBuilder();
        c.change(b);
        EXPECT_EQ(buildFailureOf([&] { b.build(); }), c.text);
    }
}

TEST(RecordBuilder, StartsWithDefaultsAndEmptyRequiredLists)
{
    const auto built = completeBuilder().build();
    EXPECT_EQ(built.flag, false);
    EXPECT_EQ(built.main.label, "none")
        << "a nested record built from its builder has its defaults";
    EXPECT_TRUE(built.tags.empty());
    EXPECT_FALSE(built.items.has_value()) << "an optional list is absent until touched";
    EXPECT_FALSE(built.note.has_value());
    EXPECT_FALSE(built.spare.has_value());

    auto b = completeBuilder();
    b.list(&Sample::tags).push_back("t");
    // Asking for the list is enough to make it present. It is built as an empty list, not as an
    // absent one.
    b.list(&Sample::items);
    b.nested(&Sample::spare).set(&Item::id, "s");
    const auto filled = b.build();
    EXPECT_EQ(filled.tags, std::vector<std::string> {"t"});
    EXPECT_EQ(filled.items, std::vector<Item> {});
    ASSERT_TRUE(filled.spare.has_value());
    EXPECT_EQ(filled.spare->label, "none");
}

TEST(RecordBuilder, AnUnchangedBuilderYieldsItsRecordAndChangesTouchOnlyTheirMember)
{
    const auto full = api::test::fullSample();
    EXPECT_EQ(toBuilder(full).build(), full);
    EXPECT_EQ(rebuild(full, [](auto &) {}), full);

    const auto renamed = rebuild(full, [](Builder<Sample> &b) {
        b.set(&Sample::name, "other");
        // Only the token changes, because the nested builder starts from the existing login and
        // keeps its user.
        b.nested(&Sample::login).set(&Credentials::token, "new");
    });
    auto expected = full;
    expected.name = "other";
    expected.login->token = "new";
    EXPECT_EQ(renamed, expected);

    Builder<Sample> b;
    // The update continues from the replaced content, so "c" is appended to the sample's tags "a"
    // and "b".
    b.replace(full).update([](Builder<Sample> &u) { u.list(&Sample::tags).push_back("c"); });
    EXPECT_EQ(b.get(&Sample::tags), (std::vector<std::string> {"a", "b", "c"}));
    EXPECT_EQ(b.build().name, full.name);
}

TEST(RecordBuilder, CopiesAreIndependentDownToNestedBuilders)
{
    auto original = completeBuilder();
    auto copy = original;
    // The change goes through a nested builder on purpose: if copies shared it, the original would
    // also build with "changed".
    copy.nested(&Sample::main).set(&Item::id, "changed");
    EXPECT_EQ(original.build().main.id, "m");
    EXPECT_EQ(copy.build().main.id, "changed");
}

TEST(RecordValue, EqualMembersMeanEqualRecordsAndEqualHashes)
{
    const auto a = api::test::fullSample();
    auto b = a;
    // Midnight at +03:00 is 21:00 UTC on the day before, 2024-02-29T21:00:00.000001Z, the instant
    // the sample already holds.
    b.at = core::UtcTime::parse("2024-03-01T00:00:00.000001+03:00"); // the same instant
    EXPECT_EQ(a, b);
    EXPECT_EQ(hashOf(a), hashOf(b));
    EXPECT_EQ(std::hash<Sample> {}(a), hashOf(a));

    const struct
    {
        const char *why;
        std::function<void(Sample &)> change;
    } changes[] = {
        {"text", [](Sample &s) { s.name += "x"; }},
        {"absent versus present", [](Sample &s) { s.note.reset(); }},
        {"list element", [](Sample &s) { s.tags[1] = "c"; }},
        {"list length", [](Sample &s) { s.tags.pop_back(); }},
        {"nested member", [](Sample &s) { s.main.size = 0; }},
        {"instant", [](Sample &s) { s.at = core::UtcTime {}; }},
        {"any JSON", [](Sample &s) { (*s.extra)["k"] = 1; }},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.why);
        auto changed = a;
        c.change(changed);
        EXPECT_NE(changed, a);
        // Unequal records may share a hash in general, so this checks that each of these
        // particular changes reaches the hash.
        EXPECT_NE(hashOf(changed), hashOf(a));
    }
}

TEST(RecordValue, TextFormListsPresentMembersNestsDeeperAndMasksSecrets)
{
    // The three optional members cleared next must vanish from the text, without a line saying
    // they are empty.
    auto sample = api::test::fullSample();
    sample.items.reset();
    sample.extra.reset();
    sample.spare.reset();
    EXPECT_EQ(toText(sample), R"(Sample {
  name=Ёлка,
  count=-42,
  enabled=true,
  at=2024-02-29T21:00:00.000001Z,
  note=a note,
  flag=true,
  seen=1999-12-31T23:59:59.999Z,
  tags=[a, b],
  main=Item {
    id=m,
    label=none,
  },
  login=Credentials {
    user=u,
    token=<hidden>,
  },
})");
    std::ostringstream printed;
    // Streaming is checked on the uncleared sample, so that printing with << hides the token just
    // as toText does.
    printed << api::test::fullSample();
    EXPECT_EQ(printed.str().find("hunter2"), std::string::npos);
}
