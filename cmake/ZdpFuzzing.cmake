# libFuzzer targets, built only when ZDP_FUZZ is ON (clang). Each is also a CTest
# test (label unit) that fuzzes for a fixed short time from its committed seed
# corpus; new inputs go to a scratch corpus in the build tree, never the seeds.
#
#   zdp_add_fuzzer(NAME SOURCES ... [LIBS ...] CORPUS <seed dir> ... [DICT <file>] [SECONDS n])
#
# A crash, a leak or a time-out of one input fails the test.
if(ZDP_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZDP_FUZZ needs clang (libFuzzer)")
endif()

function(zdp_add_fuzzer name)
    if(NOT ZDP_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "DICT;SECONDS" "SOURCES;LIBS;CORPUS" ${ARGN})
    if(NOT ARG_SECONDS)
        set(ARG_SECONDS 10)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    # Coverage feedback needs the code under test instrumented, not only the target.
    foreach(lib ${ARG_LIBS})
        if(TARGET ${lib})
            target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
        endif()
    endforeach()
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    # Inputs that crashed are kept and read again on every later run, so a crash fails
    # the test again when it is rerun, until it is mended.
    set(crashes ${CMAKE_CURRENT_BINARY_DIR}/${name}.crashes)
    file(MAKE_DIRECTORY ${scratch} ${crashes})
    math(EXPR limit "${ARG_SECONDS} * 6 + 30")
    set(dict)
    if(ARG_DICT)
        set(dict -dict=${ARG_DICT})
    endif()
    add_test(NAME ${name}
             COMMAND ${name} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048 ${dict}
                     -print_final_stats=1 -artifact_prefix=${crashes}/
                     ${scratch} ${crashes} ${ARG_CORPUS})
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT ${limit})
endfunction()
