# The test main's command line, in process.
zdp_add_selftest(utf_cli_test LABEL unit SOURCES utf_cli_test.cpp LIBS zelvan_utf_testing)

# The probe: a test program on the framework, driven end to end on the
# simulated board. Named after what it is in backtraces, hence its exports.
add_executable(utf_probe utf_probe.cpp)
target_link_libraries(utf_probe PRIVATE zelvan_utf_testing)
set_target_properties(utf_probe PROPERTIES ENABLE_EXPORTS ON)

# The checks: each case runs in a board of its own, where it starts the probe.
# The runs under a debugger are bounded by the wall clock, and a debugger loading the
# probe's symbols on a starved machine can pass the bound: they are labelled timing.
zdp_add_e2e_check(utf_probe_e2e_test SOURCES utf_probe_e2e_test.cpp PROGRAMS utf_probe
    LIBS LibXml2::LibXml2 TIMEOUT 60 TIMING "Runs/ProbeTable.ExitConsoleAndChannel/*WithDebugger*")
target_compile_definitions(utf_probe_e2e_test PRIVATE
    UTF_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden")
