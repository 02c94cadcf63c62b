// vesk, the scene player.
#include "vesk_cmdline.h"
#include "vesk_program.h"
#include "zelvandp_test_common_busid.h"

#include <cstdio>

int main(int argc, char **argv)
{
    // Progress lines are read as the run goes (an operator, a log, a pipe): one line at
    // a time, even when standard output is not a terminal.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int parsed = parse_command_line(argc, argv);
    if (parsed == 1)
        return 1;
    if (parsed == 2) {
        dump_info(vesk_backend_get_module_list());
        return 0;
    }
    fill_config_defaults();
    if (validate_config() == -1)
        return -1;
    set_busid(config.dpu_number);
    dump_config();
    printf("Run program 2018-5-16\n");
    return run_program(&config);
}
