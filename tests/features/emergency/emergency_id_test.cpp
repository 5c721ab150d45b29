/*
 * Runs validateEmergencyId over a table of accepted and refused texts and holds each refusal to
 * one exception type and one fixed message.
 */
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"

#include <gtest/gtest.h>
#include <string>

namespace emergency {
namespace {

TEST(ValidateEmergencyId, AcceptsOnlyLowerCaseCanonicalNonZeroIds)
{
    const struct
    {
        const char *why;
        // A std::string carries its own length, which keeps the embedded NUL row at 36 characters
        // instead of ending it at the NUL. The braces and misplaced hyphen rows are 36 long too,
        // so a length check alone would let them through.
        std::string text;
        bool valid;
    } cases[] = {
        {"canonical", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
        {"any version digit", "ffffffff-ffff-ffff-ffff-ffffffffffff", true},
        {"all zero", "00000000-0000-0000-0000-000000000000", false},
        {"upper case", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", false},
        {"one short", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},
        {"one long", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00", false},
        {"hyphen misplaced", "0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0", false},
        {"braces", "{f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f}", false},
        {"non-hex letter", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0", false},
        {"empty", "", false},
        {"embedded nul", std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f\0", 36), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        if (c.valid) {
            EXPECT_NO_THROW(validateEmergencyId(c.text));
            continue;
        }
        try {
            validateEmergencyId(c.text);
            // Does not throw by default, so the handler below is not entered. An exception of
            // another type escapes and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const EmergencyFormatError &e) {
            EXPECT_EQ(e.message(), "Неверный идентификатор настроек тревоги.");
        }
    }
}

} // namespace
} // namespace emergency
