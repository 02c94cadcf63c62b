// Structural checks of a JUnit report written by the test framework.
#pragma once

#include <string>
#include <vector>

struct ExpectedCase {
    const char *test;
    const char *failure; // a text the failure holds; nullptr: the case passed
};

// "" when the file is a well-formed report holding one test case per expected test
// (failed exactly when expected), otherwise what is wrong.
std::string check_junit_report(const std::string &path, const std::vector<ExpectedCase> &cases);
