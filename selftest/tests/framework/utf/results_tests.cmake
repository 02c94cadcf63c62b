# White-box tests of suites, results, reports, logging and checks: they see the
# framework's private sources.
set(UTF_PRIVATE ${PROJECT_SOURCE_DIR}/tests/framework/utf/src)
foreach(name utf_registration_test utf_results_test utf_checks_test utf_lists_test)
    zdp_add_selftest(${name} LABEL unit SOURCES ${name}.cpp LIBS zelvan_utf)
    target_include_directories(${name} PRIVATE ${UTF_PRIVATE})
endforeach()
zdp_add_selftest(utf_report_test LABEL unit SOURCES utf_report_test.cpp
    LIBS zelvan_utf LibXml2::LibXml2)
target_include_directories(utf_report_test PRIVATE ${UTF_PRIVATE})
# Writes into /mnt/dpu, on the simulated board.
zdp_add_selftest(utf_console_board_test LABEL board SOURCES utf_console_board_test.cpp
    LIBS zelvan_utf LibXml2::LibXml2)
target_include_directories(utf_console_board_test PRIVATE ${UTF_PRIVATE})
