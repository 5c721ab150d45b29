// Table rows for record tests: a round trip of a record's JSON text, and the failure text of
// reading one that must not read.
#pragma once

#include "api/model/builder.h"
#include "api/model/record_failure.h"
#include "api/model/record_hash.h"
#include "api/model/record_text.h"
#include "record_io.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace api::test {

struct RecordCase
{
    std::string name;
    std::function<void()> check;
};

// Reads the text, writes it back unchanged (keys in member order), reads an equal record with an
// equal hash, and a builder started from it builds it back.
template <class R> RecordCase roundTrip(std::string json, std::string name = std::string(R::kName))
{
    return {std::move(name), [json] {
                const R first = read<R>(json);
                EXPECT_EQ(write(first), json);
                const R second = read<R>(write(first));
                EXPECT_TRUE(first == second);
                EXPECT_EQ(hashOf(first), hashOf(second));
                EXPECT_TRUE(Builder<R>(first).build() == first);
            }};
}

// Reads `json` and expects it written back as `written` (defaults filled, nulls dropped).
template <class R> RecordCase readsAs(std::string name, std::string json, std::string written)
{
    return {std::move(name), [json, written] { EXPECT_EQ(write(read<R>(json)), written); }};
}

// The failure text of reading, or "(read)" when the text read.
template <class R> std::string readFailure(const std::string &text)
{
    try {
        read<R>(text);
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(read)";
}

// The build failure's text of running `make`, or "(built)" when it built.
template <class Fn> std::string buildFailure(Fn &&make)
{
    try {
        make();
    } catch (const BuildFailure &e) {
        return e.what();
    }
    return "(built)";
}

// Reading must fail, naming each of `named` in order.
template <class R>
RecordCase refused(std::string name, std::string json, std::vector<std::string> named)
{
    return {std::move(name), [json, named] {
                const std::string text = readFailure<R>(json);
                ASSERT_NE(text, "(read)");
                std::size_t at = 0;
                for (const auto &n : named) {
                    const auto found = text.find(n, at);
                    EXPECT_NE(found, std::string::npos) << n << " in " << text;
                    at = found == std::string::npos ? at : found;
                }
            }};
}

inline void runCases(const std::vector<RecordCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

} // namespace api::test
