# Included by src/core: the diagnostics allow-list is generated from the application's sources
# and rebuilt whenever one of them changes. The stack capture uses GCC's libbacktrace.
file(GLOB_RECURSE VESK_APP_SOURCE_FILES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h)
set(VESK_ALLOW_LIST_CPP ${CMAKE_CURRENT_BINARY_DIR}/source_allow_list.cpp)
add_custom_command(OUTPUT ${VESK_ALLOW_LIST_CPP}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${CMAKE_SOURCE_DIR} -DOUTPUT=${VESK_ALLOW_LIST_CPP}
        -P ${CMAKE_CURRENT_LIST_DIR}/generate_allow_list.cmake
    DEPENDS ${VESK_APP_SOURCE_FILES} ${CMAKE_CURRENT_LIST_DIR}/generate_allow_list.cmake
    COMMENT "Generating the diagnostics source allow-list")
target_sources(vesk_core PRIVATE ${VESK_ALLOW_LIST_CPP})
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/sanitized_stack.cpp PROPERTIES
    COMPILE_DEFINITIONS "VESK_SOURCE_ROOT=\"${CMAKE_SOURCE_DIR}\";VESK_BUILD_ROOT=\"${CMAKE_BINARY_DIR}\"")

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
    OUTPUT_VARIABLE VESK_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${VESK_LIBBACKTRACE}" OR NOT EXISTS "${VESK_LIBBACKTRACE}")
    message(FATAL_ERROR "libbacktrace.a of the C++ compiler not found (package libgcc-12-dev)")
endif()
target_link_libraries(vesk_core PRIVATE ${VESK_LIBBACKTRACE})
# Its header sits in GCC's own include folder, which clang does not search by itself; searched
# last, it shadows nothing.
get_filename_component(VESK_LIBBACKTRACE_DIR ${VESK_LIBBACKTRACE} DIRECTORY)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/sanitized_stack.cpp APPEND PROPERTY
    COMPILE_OPTIONS -idirafter ${VESK_LIBBACKTRACE_DIR}/include)
