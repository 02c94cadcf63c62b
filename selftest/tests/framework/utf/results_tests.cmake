# White-box tests of suites, results, reports, logging and checks: they see the
# framework's inner interface.
foreach(name utf_registration_test utf_results_test utf_checks_test utf_lists_test)
    zdp_add_selftest(${name} LABEL unit SOURCES ${name}.cpp LIBS zelvan_utf_testing)
endforeach()
zdp_add_selftest(utf_report_test LABEL unit SOURCES utf_report_test.cpp
    LIBS zelvan_utf_testing LibXml2::LibXml2)
# Writes into /mnt/dpu, on the simulated board.
zdp_add_selftest(utf_console_board_test LABEL board SOURCES utf_console_board_test.cpp
    LIBS zelvan_utf_testing LibXml2::LibXml2)
