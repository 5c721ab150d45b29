// Record shapes that exist only in tests, one of each kind of member, and a registry that knows
// them. The real records are too small to reach every presence class and nesting.
#pragma once

#include "api/model/builder.h"
#include "api/model/field.h"
#include "api/model/record_text.h"
#include "api/serializer_registry.h"

#include <optional>
#include <string>
#include <vector>

namespace api::test {

using api::operator<<; // so test failures print these records

// An aggregate that fullSample fills by position, as in {"p1", 1, "x"}, so the order of its
// members matters.
struct Item
{
    std::string id;
    std::optional<std::int64_t> size;
    // The default is a value, not nullopt: Item {"m"} has the label "none" but no size. That keeps
    // "left at its default" distinct from "explicitly empty".
    std::optional<std::string> label = "none";

    bool operator==(const Item &) const = default;
    static constexpr std::string_view kName = "Item";
    static constexpr auto kFields = std::tuple {
        field<&Item::id>("id", Required),
        field<&Item::size>("size", Optional),
        field<&Item::label>("label", Optional),
    };
};

struct Credentials
{
    std::string user;
    std::string token;

    bool operator==(const Credentials &) const = default;
    static constexpr std::string_view kName = "Credentials";
    // The token is the one field in these records marked Secret in addition to its presence class.
    static constexpr auto kFields = std::tuple {
        field<&Credentials::user>("user", Required),
        field<&Credentials::token>("token", Required, Secret),
    };
};

// Mixes plain, optional, list and nested members, with a nested record both by value and inside an
// optional or a list.
struct Sample
{
    std::string name;
    std::int64_t count = 0;
    bool enabled = false;
    core::UtcTime at;
    std::optional<std::string> note;
    // Three states are possible: true, false and nullopt. An untouched member is false, not
    // nullopt.
    std::optional<bool> flag = false;
    std::optional<core::UtcTime> seen;
    std::vector<std::string> tags;
    std::optional<std::vector<Item>> items;
    Item main;
    std::optional<Item> spare;
    std::optional<Credentials> login;
    std::optional<Json> extra;

    bool operator==(const Sample &) const = default;
    static constexpr std::string_view kName = "Sample";
    // This list is kept by hand, while the defaulted operator== covers new members by itself. A
    // member added above needs an entry here too, or the two will disagree about what makes up the
    // record.
    static constexpr auto kFields = std::tuple {
        field<&Sample::name>("name", Required),
        field<&Sample::count>("count", Required),
        field<&Sample::enabled>("enabled", Required),
        field<&Sample::at>("at", Required),
        field<&Sample::note>("note", Nullable),
        field<&Sample::flag>("flag", Optional),
        field<&Sample::seen>("seen", Optional),
        field<&Sample::tags>("tags", Required),
        field<&Sample::items>("items", Optional),
        field<&Sample::main>("main", Required),
        field<&Sample::spare>("spare", Nullable),
        field<&Sample::login>("login", Optional),
        field<&Sample::extra>("extra", Optional),
    };
};

// Built on the first call and shared afterwards; a function-local static is initialised once even
// when threads race for it.
inline const SerializerRegistry &testRegistry()
{
    static const SerializerRegistry registry = [] {
        SerializerRegistry r;
        r.add<Item>();
        r.add<Credentials>();
        r.add<Sample>();
        // Sample holds Item and Credentials, so all three must be added before this check. A
        // forgotten one then fails here, not in the middle of a test.
        r.checkComplete();
        return r;
    }();
    return registry;
}

// A Sample with every member given.
inline Sample fullSample()
{
    // The values given to count, enabled and flag differ from their defaults, so a member lost on
    // the way shows up in a comparison. The time in at has a microsecond part, finer than the
    // milliseconds in seen.
    return make<Sample>([](Builder<Sample> &b) {
        b.set(&Sample::name, "Ёлка")
            .set(&Sample::count, std::int64_t {-42})
            .set(&Sample::enabled, true)
            .set(&Sample::at, core::UtcTime::parse("2024-02-29T21:00:00.000001Z"))
            .set(&Sample::note, "a note")
            .set(&Sample::flag, true)
            .set(&Sample::seen, core::UtcTime::parse("1999-12-31T23:59:59.999Z"))
            .set(&Sample::tags, std::vector<std::string> {"a", "b"})
            .set(&Sample::items, std::vector<Item> {{"p1", 1, "x"}, {"p2", std::nullopt, "none"}})
            .set(&Sample::extra, Json::parse(R"({"k":[1,{"z":null}]})"));
        // Each nested call opens the builder of a member record, and the sets chained to it apply
        // to that record, not to the Sample. Only id is set on main, and id and size on spare.
        b.nested(&Sample::main).set(&Item::id, "m");
        b.nested(&Sample::spare).set(&Item::id, "s").set(&Item::size, std::int64_t {7});
        b.nested(&Sample::login).set(&Credentials::user, "u").set(&Credentials::token, "hunter2");
    });
}

} // namespace api::test
