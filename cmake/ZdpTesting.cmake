# Our own checks: GoogleTest programs discovered by CTest.
#
#   zdp_add_selftest(NAME LABEL unit|board SOURCES ... [LIBS ...] [BOARD FILE]
#                    [TIMEOUT S] [TIMING PATTERN ...])
#   zdp_add_e2e_check(NAME SOURCES ... [PROGRAMS TARGET ...] [LIBS ...] [BOARD FILE]
#                     [TIMEOUT S] [EXCLUDE PATTERN ...] [TIMING PATTERN ...] [SERIAL])
#
# TIMING names the cases (GoogleTest filter patterns) that time vblanks or flips
# against the clock: they also carry the label timing, the one label whose
# failures the test command runs once more.
#
# LABEL board runs every case inside the simulated board (simboard run -- ...),
# so the case sees the board's /dev, /sys and /mnt/dpu and nothing of the host.
# BOARD names another board description of sim/boards/ (default.json otherwise).
# A board check also gets one CTest entry, NAME.whole (labels board and whole),
# that runs the whole binary once in one board: every case must leave the board
# as it found it.
find_package(GTest REQUIRED)
include(GoogleTest)

set(ZDP_SIMBOARD ${CMAKE_BINARY_DIR}/bin/simboard)

# Registers the cases of a GoogleTest program, discovered when they are run.
# EXCLUDE leaves cases out; the TIMING cases get the label timing beside LABEL.
function(zdp_discover_cases target)
    cmake_parse_arguments(ARG "SERIAL" "LABEL;TIMEOUT;PREFIX" "EXCLUDE;TIMING" ${ARGN})
    set(common DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30)
    if(ARG_PREFIX)
        list(APPEND common TEST_PREFIX ${ARG_PREFIX})
    endif()
    set(extra)
    if(ARG_SERIAL)
        set(extra RUN_SERIAL TRUE)
    endif()
    # Without the times of an earlier run (a fresh checkout) CTest starts the costliest
    # first: the end-to-end runs, then the board cases, so the long ones do not trail.
    set(cost 1)
    if(ARG_LABEL STREQUAL "e2e")
        set(cost 60)
    elseif(ARG_LABEL STREQUAL "board")
        set(cost 5)
    endif()
    list(APPEND extra COST ${cost})
    set(left_out ${ARG_EXCLUDE} ${ARG_TIMING})
    list(JOIN left_out ":" left_out)
    gtest_discover_tests(${target} ${common} TEST_FILTER "*-${left_out}"
        PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${extra})
    if(ARG_TIMING)
        list(JOIN ARG_TIMING ":" timing)
        list(JOIN ARG_EXCLUDE ":" excluded)
        gtest_discover_tests(${target} ${common} TEST_FILTER "${timing}-${excluded}"
            TEST_LIST ${target}_TIMING_TESTS
            PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${extra})
        # A case's properties take one label each; the second is set once the cases
        # are known, by a file CTest reads after the discovered ones.
        set(labels "${CMAKE_CURRENT_BINARY_DIR}/${target}_timing_labels.cmake")
        file(WRITE ${labels} "foreach(t IN LISTS ${target}_TIMING_TESTS)\n"
            "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARG_LABEL};timing\")\n"
            "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
    endif()
endfunction()

function(zdp_add_selftest name)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;BOARD" "SOURCES;LIBS;TIMING" ${ARGN})
    if(NOT ARG_LABEL MATCHES "^(unit|board)$")
        message(FATAL_ERROR "zdp_add_selftest(${name}): LABEL must be unit or board")
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} selftest_support GTest::gmock GTest::gtest_main
        Threads::Threads)
    set(extra)
    if(ARG_LABEL STREQUAL "board")
        add_dependencies(${name} simboard simkernel)
        set(board_option)
        if(ARG_BOARD)
            set(board_option "--board;${CMAKE_BINARY_DIR}/share/simboard/boards/${ARG_BOARD};")
        endif()
        set_target_properties(${name} PROPERTIES
            CROSSCOMPILING_EMULATOR "${ZDP_SIMBOARD};run;${board_option}--")
        # The timing cases are left out of the whole run: they have their own reruns.
        set(untimed)
        if(ARG_TIMING)
            list(JOIN ARG_TIMING ":" timing)
            set(untimed "--gtest_filter=*-${timing}")
        endif()
        add_test(NAME ${name}.whole
                 COMMAND ${ZDP_SIMBOARD} run ${board_option}-- $<TARGET_FILE:${name}> ${untimed})
        set_tests_properties(${name}.whole PROPERTIES LABELS "board;whole" TIMEOUT 300 COST 30)
    endif()
    zdp_discover_cases(${name} LABEL ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} TIMING ${ARG_TIMING})
endfunction()

# An end-to-end check: a GoogleTest program whose every case runs in a board of
# its own (BOARD names a description of sim/boards/, default.json otherwise) and
# starts the PROGRAMS there, whose paths it has as <PROGRAM>_PATH (upper case).
function(zdp_add_e2e_check name)
    cmake_parse_arguments(ARG "SERIAL" "TIMEOUT;BOARD;PREFIX" "SOURCES;LIBS;PROGRAMS;EXCLUDE;TIMING"
        ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if(NOT ARG_BOARD)
        set(ARG_BOARD default.json)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} selftest_support GTest::gtest_main
        Threads::Threads)
    foreach(program ${ARG_PROGRAMS})
        string(TOUPPER ${program} up)
        target_compile_definitions(${name} PRIVATE ${up}_PATH="$<TARGET_FILE:${program}>")
    endforeach()
    add_dependencies(${name} simboard simkernel ${ARG_PROGRAMS})
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
        "${ZDP_SIMBOARD};run;--board;${CMAKE_BINARY_DIR}/share/simboard/boards/${ARG_BOARD};--")
    set(serial)
    if(ARG_SERIAL)
        set(serial SERIAL)
    endif()
    set(prefix)
    if(ARG_PREFIX)
        set(prefix PREFIX ${ARG_PREFIX})
    endif()
    zdp_discover_cases(${name} LABEL e2e TIMEOUT ${ARG_TIMEOUT} ${prefix} ${serial}
        EXCLUDE ${ARG_EXCLUDE} TIMING ${ARG_TIMING})
endfunction()
