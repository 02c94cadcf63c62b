# Our own checks: GoogleTest programs discovered by CTest.
#
#   zdp_add_selftest(NAME LABEL unit|board SOURCES ... [LIBS ...] [BOARD FILE])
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

function(zdp_add_selftest name)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;BOARD" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_LABEL MATCHES "^(unit|board)$")
        message(FATAL_ERROR "zdp_add_selftest(${name}): LABEL must be unit or board")
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
    set(extra)
    if(ARG_LABEL STREQUAL "board")
        add_dependencies(${name} simboard simkernel)
        set(board_option)
        if(ARG_BOARD)
            set(board_option "--board;${CMAKE_BINARY_DIR}/share/simboard/boards/${ARG_BOARD};")
        endif()
        set_target_properties(${name} PROPERTIES
            CROSSCOMPILING_EMULATOR "${ZDP_SIMBOARD};run;${board_option}--")
        add_test(NAME ${name}.whole
                 COMMAND ${ZDP_SIMBOARD} run ${board_option}-- $<TARGET_FILE:${name}>)
        set_tests_properties(${name}.whole PROPERTIES LABELS "board;whole" TIMEOUT 300)
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 30
        PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()
