// Prints the README's "What the suites check" section from the fault table; with a
// README path, rewrites that section in place.
#include "fault_table.h"
#include "readme_section.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char **argv)
{
    const std::string section = readme_section::text();
    if (argc < 2) {
        std::cout << section;
        return 0;
    }
    std::ifstream in(argv[1]);
    std::ostringstream all;
    all << in.rdbuf();
    std::string readme = all.str();
    if (!in || !readme_section::replace(readme, section)) {
        std::fprintf(stderr, "%s: no readable README with a \"%s\" heading\n", argv[1],
                     readme_section::heading);
        return 1;
    }
    std::ofstream(argv[1]) << readme;
    return 0;
}
