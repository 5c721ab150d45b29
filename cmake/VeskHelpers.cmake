# Shared build helpers: origin check, test and fuzz target registration.

# The origin must be an absolute https address with a host and nothing else.
function(vesk_check_api_origin origin)
    if(NOT origin MATCHES "^https://[^/?#@]+/?$")
        message(FATAL_ERROR "VESK_API_ORIGIN must be https://host[:port] with no user part, path, query or fragment, got '${origin}'")
    endif()
endfunction()

# vesk_add_test(<name> [QT] SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest executable; its cases are discovered at test time so ctest can run them in parallel.
# QT: the executable's main creates a QCoreApplication (needed by coroutines, timers, network).
function(vesk_add_test name)
    cmake_parse_arguments(ARG "QT" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    if(ARG_QT)
        target_link_libraries(${name} PRIVATE vesk_qt_test_main vesk_test_support)
    else()
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock ${ARG_LIBS})
    if(ARG_QT)
        # One process for all cases: they share one stand-in server instead of starting one each.
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
    else()
        # A list inside PROPERTIES must keep its semicolons escaped, or the second label reads as
        # a property name.
        string(REPLACE ";" "\\;" labels "${ARG_LABELS}")
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
            PROPERTIES LABELS "${labels}" TIMEOUT 300)
    endif()
endfunction()

# vesk_add_fuzzer(<name> SOURCES ... [LIBS ...] [CORPUS dir])
# Only in the fuzz configuration: a libFuzzer binary run for VESK_FUZZ_SECONDS as a ctest test.
function(vesk_add_fuzzer name)
    if(NOT VESK_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
    set(seeds "")
    if(ARG_CORPUS)
        set(seeds "${ARG_CORPUS}")
    endif()
    add_test(NAME ${name}
        COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                $<TARGET_FILE:${name}> -max_total_time=${VESK_FUZZ_SECONDS} -rss_limit_mb=2048
                -print_final_stats=1 ${work} ${seeds})
    file(MAKE_DIRECTORY "${work}")
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
