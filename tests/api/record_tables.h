// Table helpers of the record tests: a round trip per record (read, write back unchanged, read
// an equal record with an equal hash, rebuild) and the rules every error-flag record follows.
#pragma once

#include "api/model/builder.h"
#include "api/model/record_hash.h"
#include "record_io.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace api::test {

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

// Every flag starts false, null reads as false, unknown keys are skipped, each flag reads on its
// own, and the record is written whole in member order whatever order the server used.
inline void checkFlagRecord(const FlagRecord &r)
{
    SCOPED_TRACE(r.name);
    const auto withOnly = [&](const std::string &set) {
        Json out = Json::object();
        for (const auto &flag : r.flags)
            out[flag] = flag == set;
        return out.dump();
    };
    EXPECT_EQ(r.rewrite("{}"), withOnly("")) << "an empty object reads all false";
    EXPECT_EQ(r.rewrite(R"({"Unknown":true,")" + r.flags[0] + R"(":null})"), withOnly(""))
        << "null reads as false, unknown keys are skipped";
    for (const auto &flag : r.flags) {
        SCOPED_TRACE(flag);
        EXPECT_EQ(r.rewrite(R"({")" + flag + R"(":true})"), withOnly(flag));
    }
    // The server's order is not kept: callers take the first true flag in member order.
    Json reversed = Json::object();
    for (auto it = r.flags.rbegin(); it != r.flags.rend(); ++it)
        reversed[*it] = true;
    Json all = Json::object();
    for (const auto &flag : r.flags)
        all[flag] = true;
    EXPECT_EQ(r.rewrite(reversed.dump()), all.dump());
}

} // namespace api::test
