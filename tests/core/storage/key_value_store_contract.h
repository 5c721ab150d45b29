/*
 * Holds the expected behaviour as data and plays it against a given store. cases builds the table
 * with the prefix before each key, and run takes the steps in order, letting each operation settle
 * before the next begins. Steps within a case build on each other, but cases use different keys
 * and do not depend on one another. A failed operation ends the whole run, while a wrong value is
 * reported and the run goes on.
 */
#pragma once

// What every KeyValueStore must do, as one table. Run on the in-memory store in the unit tests
// and on the system keychain (a real Secret Service) in the keychain test.

#include "core/storage/key_value_store.h"
#include "settle.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace contract {

// Returns 512 bytes, the values 0 to 255 twice over. The second round puts a zero byte in the
// middle with data after it, so a store that stops at the first zero or accepts only valid UTF-8
// fails.
inline std::string everyByte()
{
    std::string value;
    for (int round = 0; round < 2; ++round) {
        for (int b = 0; b < 256; ++b)
            value.push_back(static_cast<char>(b));
    }
    return value;
}

// Builds 200,000 to 200,007 bytes of comma-separated numbers, starting "0,427799,". A piece has at
// most 8 bytes, which bounds the overshoot. The result must be the same on each call, since the
// written and the expected value are made separately.
inline std::string large()
{
    std::string value;
    value.reserve(200'000);
    for (std::size_t i = 0; value.size() < 200'000; ++i)
        value += std::to_string(i * 2654435761u % 1000003) + ",";
    return value;
}

struct Step
{
    enum Kind { Write, Remove, ExpectValue, ExpectAbsent } kind;
    std::string key;
    // Read for Write and ExpectValue only; the other kinds leave it empty.
    std::string value = {};
};

struct Case
{
    const char *why;
    std::vector<Step> steps;
};

inline std::vector<Case> cases(const std::string &prefix)
{
    const auto k = [&](const char *name) { return prefix + name; };
    return {
        {"a key never written reads as absent, not as an empty text",
            {{Step::ExpectAbsent, k("never")}}},
        {"a written value reads back",
            {{Step::Write, k("a"), "eins"}, {Step::ExpectValue, k("a"), "eins"}}},
        {"an empty value is a value",
            {{Step::Write, k("empty"), ""}, {Step::ExpectValue, k("empty"), ""}}},
        {"a second write replaces the first",
            {{Step::Write, k("b"), "first"}, {Step::Write, k("b"), "second"},
                {Step::ExpectValue, k("b"), "second"}}},
        {"a removed key reads as absent",
            {{Step::Write, k("c"), "x"}, {Step::Remove, k("c")}, {Step::ExpectAbsent, k("c")}}},
        {"removing twice succeeds both times",
            {{Step::Write, k("d"), "x"}, {Step::Remove, k("d")}, {Step::Remove, k("d")},
                {Step::ExpectAbsent, k("d")}}},
        {"removing a key never written succeeds", {{Step::Remove, k("nothing")}}},
        {"keys are independent",
            {{Step::Write, k("e1"), "one"}, {Step::Write, k("e2"), "two"}, {Step::Remove, k("e1")},
                {Step::ExpectAbsent, k("e1")}, {Step::ExpectValue, k("e2"), "two"}}},
        {"keys that differ only in case are different keys",
            {{Step::Write, k("Case"), "upper"}, {Step::Write, k("case"), "lower"},
                {Step::ExpectValue, k("Case"), "upper"}, {Step::ExpectValue, k("case"), "lower"}}},
        {"every byte value survives",
            {{Step::Write, k("bytes"), everyByte()}, {Step::ExpectValue, k("bytes"), everyByte()}}},
        {"text with multi-byte characters survives",
            {{Step::Write, k("text"), "Привет, 世界 🙂 \"quoted\"\n{\"json\":true}"},
                {Step::ExpectValue, k("text"),
                    "Привет, 世界 🙂 \"quoted\"\n{\"json\":true}"}}},
        {"a large value survives",
            {{Step::Write, k("large"), large()}, {Step::ExpectValue, k("large"), large()}}},
        {"a key with dots, digits and a UUID",
            {{Step::Write, k("zemaro.history.wrapped.v4.3f0c1a52-9b8e-4c1d-a2f3-0e4b5c6d7e8f.1"),
                 "w"},
                {Step::ExpectValue,
                    k("zemaro.history.wrapped.v4.3f0c1a52-9b8e-4c1d-a2f3-0e4b5c6d7e8f.1"), "w"}}},
    };
}

// Runs every case against `store`; keys start with `prefix` so runs do not meet.
inline void run(core::KeyValueStore &store, const std::string &prefix)
{
    // Nothing is removed afterwards, so keys such as "a" and "large" stay in the store under this
    // prefix.
    for (const auto &c : cases(prefix)) {
        SCOPED_TRACE(c.why);
        for (const auto &step : c.steps) {
            switch (step.kind) {
            case Step::Write:
                ASSERT_TRUE(settle(store.write(step.key, step.value)).succeeded()) << step.key;
                break;
            case Step::Remove:
                ASSERT_TRUE(settle(store.remove(step.key)).succeeded()) << step.key;
                break;
            case Step::ExpectValue:
            // Both kinds share one read and differ in what they expect: an absent key is nullopt,
            // which is not equal to a stored empty string.
            case Step::ExpectAbsent: {
                const auto read = settle(store.read(step.key));
                ASSERT_TRUE(read.succeeded()) << step.key;
                const std::optional<std::string> expected
                    = step.kind == Step::ExpectValue ? std::optional(step.value) : std::nullopt;
                // The value is itself an optional: the outer layer is the task's result, the inner
                // one tells whether the key exists.
                EXPECT_EQ(*read.value, expected) << step.key;
                break;
            }
            }
        }
    }
}

} // namespace contract
