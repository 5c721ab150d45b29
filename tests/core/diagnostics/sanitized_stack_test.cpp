/*
 * Checks the filter that turns the text of a stack trace into frames fit to send. Text goes in
 * line by line, and a line either yields a frame whose file and method words are on the allow list
 * or yields nothing. A small list made here drives the parsing and limit tests, while the last
 * test looks at the list built into the application.
 */
#include "core/diagnostics/sanitized_stack.h"

#include <gtest/gtest.h>

using core::DiagnosticFrame;
using core::SanitizedStack;

namespace {

// Maps a file to the words a method name may use in that file. Words are not shared between files:
// "core.Container" is refused for event_connection.cpp although Container is listed for
// container.h.
const core::SourceAllowList kAllowList {
    {"src/core/events/event_connection.cpp", {"core", "EventConnection", "start", "connect"}},
    {"src/core/state/container.h", {"core", "state", "Container", "read"}},
};

// For example, index 0, method "start" and location "vesk:src/core/other.cpp:1" give "#0 start
// (vesk:src/core/other.cpp:1)" and a line break.
std::string frameLine(int index, const std::string &method, const std::string &location)
{
    return "#" + std::to_string(index) + " " + method + " (" + location + ")\n";
}

TEST(SanitizedStack, KeepsOnlyWellFormedFramesOfListedFilesWithKnownWords)
{
    const std::string app = "vesk:src/core/events/event_connection.cpp";
    const struct
    {
        const char *why;
        std::string line;
        // Without a value the line must yield no frame. In an expected frame the "vesk:" prefix
        // and a trailing ".<lambda>" are gone, and a missing column reads as 0, whereas a column
        // written as 0 is refused.
        std::optional<DiagnosticFrame> frame;
    } cases[] = {
        {"class and member", frameLine(0, "core.EventConnection.start", app + ":42:7"),
            DiagnosticFrame {
                "src/core/events/event_connection.cpp", "core.EventConnection.start", 42, 7}},
        {"no column", frameLine(1, "start", app + ":42"),
            DiagnosticFrame {"src/core/events/event_connection.cpp", "start", 42, 0}},
        {"lambda keeps the enclosing name",
            frameLine(2, "core.EventConnection.connect.<lambda>", app + ":9"),
            DiagnosticFrame {
                "src/core/events/event_connection.cpp", "core.EventConnection.connect", 9, 0}},
        {"spaces around", "   " + frameLine(3, "start", app + ":1") + "  ",
            DiagnosticFrame {"src/core/events/event_connection.cpp", "start", 1, 0}},
        {"header file",
            frameLine(4, "core.state.Container.read", "vesk:src/core/state/container.h:3"),
            DiagnosticFrame {"src/core/state/container.h", "core.state.Container.read", 3, 0}},
        {"word of another file", frameLine(0, "core.Container", app + ":1"), std::nullopt},
        {"unknown word", frameLine(0, "core.EventConnection.alice", app + ":1"), std::nullopt},
        {"unlisted file", frameLine(0, "start", "vesk:src/core/other.cpp:1"), std::nullopt},
        {"library file", frameLine(0, "start", "/usr/lib/libQt6Core.so:1"), std::nullopt},
        {"absolute path",
            frameLine(0, "start", "/home/alice/src/core/events/event_connection.cpp:1"),
            std::nullopt},
        {"climbing path", frameLine(0, "start", "vesk:src/../core/events/event_connection.cpp:1"),
            std::nullopt},
        {"line 0", frameLine(0, "start", app + ":0"), std::nullopt},
        {"column 0", frameLine(0, "start", app + ":5:0"), std::nullopt},
        {"seven-digit line", frameLine(0, "start", app + ":1234567"), std::nullopt},
        {"text before", "at " + frameLine(0, "start", app + ":1"), std::nullopt},
        {"text after", "#0 start (" + app + ":1) extra\n", std::nullopt},
        {"no number", "# start (" + app + ":1)\n", std::nullopt},
        {"method too long", frameLine(0, std::string(161, 'a'), app + ":1"), std::nullopt},
        {"line too long", "#0 start (" + app + ":1)" + std::string(600, ' '), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto allow = kAllowList;
        // The word of 161 letters is put on the list so that "method too long" can fail only for
        // its length and not as an unknown word.
        allow["src/core/events/event_connection.cpp"].insert(std::string(161, 'a'));
        const auto frames = SanitizedStack::clean(c.line, allow);
        if (c.frame) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0], *c.frame);
        } else {
            EXPECT_TRUE(frames.empty());
        }
    }
}

TEST(SanitizedStack, ReadsOnlyTheFirst128LinesAndStopsAtEightFrames)
{
    const std::string good = frameLine(0, "start", "vesk:src/core/events/event_connection.cpp:1");
    std::string late;
    for (int i = 0; i < 128; ++i)
        late += frameLine(i, "start", "/usr/lib/x.so:1");
    late += good;
    EXPECT_TRUE(SanitizedStack::clean(late, kAllowList).empty());

    std::string many;
    // Source lines run from 1 to 20, so a first frame at 1 and a last at 8 show that the earliest
    // eight are kept, in order.
    for (int i = 0; i < 20; ++i)
        many += frameLine(
            i, "start", "vesk:src/core/events/event_connection.cpp:" + std::to_string(i + 1));
    const auto frames = SanitizedStack::clean(many, kAllowList);
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_EQ(frames.front().line, 1);
    EXPECT_EQ(frames.back().line, 8);

    EXPECT_TRUE(SanitizedStack::clean(std::nullopt, kAllowList).empty());
    // Bytes that are not valid UTF-8 give an empty result, as a missing stack does, and do not
    // throw.
    EXPECT_TRUE(SanitizedStack::clean(std::string("\xff\xfe garbage"), kAllowList).empty());
}

TEST(SanitizedStack, TheGeneratedAllowListCoversOurSourcesOnly)
{
    const auto &list = core::applicationAllowList();
    const auto own = list.find("src/core/diagnostics/sanitized_stack.cpp");
    ASSERT_NE(own, list.end());
    EXPECT_TRUE(own->second.count("SanitizedStack"));
    EXPECT_TRUE(own->second.count("clean"));
    for (const auto &[file, words] : list)
        EXPECT_EQ(file.rfind("src/", 0), 0u) << file;
}

} // namespace
