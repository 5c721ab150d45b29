// Table helpers of the record tests of the chat, history and service-chat areas: round trips,
// flag records, rewrites (read, then written back), refused reads and failed builds. "$ID" and
// "$T" in a JSON text stand for a lower-case UUID and a UTC time in the writer's form.
#pragma once

#include "api/model/builder.h"
#include "api/model/record_failure.h"
#include "api/model/record_hash.h"
#include "api/serializer_registry.h"
#include "record_io.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace api::test {

inline constexpr auto kTableId = "0b7e3f5e-2d6c-4f1a-9a35-3c1d2e4f5a6b";
inline constexpr auto kTableTime = "2024-02-29T21:00:00.000Z";

inline std::string sub(std::string text)
{
    for (const auto &[from, to] :
        {std::pair<std::string, std::string> {"$ID", kTableId}, {"$T", kTableTime}}) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from))
            text.replace(at, from.size(), to);
    }
    return text;
}

struct RoundTrip
{
    std::string name;
    std::function<void(const std::string &)> check;
    std::string json;
};

// Reads the text, writes it back unchanged, and reads an equal record with an equal hash.
template <class R> RoundTrip trip(std::string json)
{
    return {std::string(R::kName),
        [](const std::string &text) {
            const R first = read<R>(text);
            EXPECT_EQ(write(first), text);
            const R second = read<R>(write(first));
            EXPECT_TRUE(first == second);
            EXPECT_EQ(hashOf(first), hashOf(second));
            EXPECT_TRUE(Builder<R>(first).build() == first);
        },
        std::move(json)};
}

// Every record of the table is registered once under its name and round trips.
inline void checkRoundTrips(const std::vector<RoundTrip> &trips)
{
    const auto names = standardSerializers().names();
    for (const auto &t : trips) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(std::count(names.begin(), names.end(), t.name), 1) << "registered once";
        t.check(sub(t.json));
    }
}

struct FlagRecord
{
    std::string name;
    std::vector<std::string> flags; // in member order
    std::function<std::string(const std::string &)> rewrite; // read as the record, written back
};

template <class E> FlagRecord flagRecord(std::vector<std::string> flags)
{
    return {std::string(E::kName), std::move(flags),
        [](const std::string &text) { return write(read<E>(text)); }};
}

// An empty or null flag reads false, each flag alone reads alone, and every record writes all
// its flags in member order whatever order the server used.
inline void checkFlagRecords(const std::vector<FlagRecord> &records)
{
    for (const auto &r : records) {
        SCOPED_TRACE(r.name);
        const auto withOnly = [&](const std::string &set) {
            Json out = Json::object();
            for (const auto &flag : r.flags)
                out[flag] = flag == set;
            return out.dump();
        };
        EXPECT_EQ(r.rewrite("{}"), withOnly(""));
        EXPECT_EQ(r.rewrite(R"({"Unknown":true,")" + r.flags[0] + R"(":null})"), withOnly(""));
        for (const auto &flag : r.flags)
            EXPECT_EQ(r.rewrite(R"({")" + flag + R"(":true})"), withOnly(flag)) << flag;
        Json reversed = Json::object();
        for (auto it = r.flags.rbegin(); it != r.flags.rend(); ++it)
            reversed[*it] = true;
        Json all = Json::object();
        for (const auto &flag : r.flags)
            all[flag] = true;
        EXPECT_EQ(r.rewrite(reversed.dump()), all.dump());
    }
}

struct RewriteCase
{
    std::string why;
    std::function<std::string(const std::string &)> rewrite;
    std::string in;
    std::string out;
};

template <class R> RewriteCase rewrite(std::string why, std::string in, std::string out)
{
    return {std::move(why), [](const std::string &text) { return write(read<R>(text)); },
        std::move(in), std::move(out)};
}

template <std::size_t N> void checkRewrites(const RewriteCase (&cases)[N])
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        try {
            EXPECT_EQ(c.rewrite(sub(c.in)), sub(c.out));
        } catch (const std::exception &e) {
            ADD_FAILURE() << e.what();
        }
    }
}

struct ReadFailureCase
{
    std::string why;
    std::function<void(const std::string &)> read;
    std::string json;
    std::string mustName; // a part of the failure's text
};

template <class R>
ReadFailureCase readFailure(std::string why, std::string json, std::string mustName)
{
    return {std::move(why), [](const std::string &text) { (void)read<R>(text); }, std::move(json),
        std::move(mustName)};
}

template <std::size_t N> void checkReadFailures(const ReadFailureCase (&cases)[N])
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        try {
            c.read(sub(c.json));
            ADD_FAILURE() << "read";
        } catch (const core::FormatError &e) {
            EXPECT_NE(std::string(e.what()).find(c.mustName), std::string::npos) << e.what();
        }
    }
}

struct BuildCase
{
    std::string why;
    std::function<void()> build;
    std::string message;
};

template <std::size_t N> void checkBuilds(const BuildCase (&cases)[N])
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        try {
            c.build();
            ADD_FAILURE() << "built";
        } catch (const BuildFailure &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

} // namespace api::test
