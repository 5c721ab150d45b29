# Writes the diagnostics allow-list: every .cpp and .h under src/, each with the set of
# identifier-like words it contains. Run with -DSOURCE_ROOT=... -DOUTPUT=...
file(GLOB_RECURSE sources RELATIVE "${SOURCE_ROOT}" "${SOURCE_ROOT}/src/*.cpp" "${SOURCE_ROOT}/src/*.h")
list(SORT sources)
set(entries "")
foreach(source IN LISTS sources)
    file(READ "${SOURCE_ROOT}/${source}" text)
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${text}")
    list(REMOVE_DUPLICATES words)
    list(SORT words)
    list(JOIN words " " joined)
    string(APPEND entries "    \"${source} ${joined}\",\n")
endforeach()
set(content "// Generated at build time from the sources; do not edit.
#include \"core/diagnostics/sanitized_stack.h\"

#include <string_view>

namespace core {

namespace {

const char *const kEntries[] = {
${entries}};

} // namespace

const SourceAllowList &applicationAllowList()
{
    static const SourceAllowList list = [] {
        SourceAllowList table;
        for (const char *entry : kEntries) {
            std::string_view rest(entry);
            auto next = [&rest] {
                const auto space = rest.find(' ');
                const auto word = rest.substr(0, space);
                rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
                return std::string(word);
            };
            auto &words = table[next()];
            while (!rest.empty())
                words.insert(next());
        }
        return table;
    }();
    return list;
}

} // namespace core
")
# Only a changed table is written, so an unchanged one rebuilds nothing.
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" previous)
    if(previous STREQUAL content)
        return()
    endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
