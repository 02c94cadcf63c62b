/*
 * Holds the fault cases as constant data and turns them into a Markdown section. The end-to-end
 * test reads rows() to decide what to run, which knobs to set and which verdict to expect, while
 * markdown() prints the same rows, so one edit changes both the check and the document. The three
 * private text helpers each render one table cell from a row, and markdown() reaches the lists
 * through the public accessors as any other caller does. The lists are built during static
 * initialisation and never change afterwards, so callers should read them once main has started.
 */
#include "fault_table.h"

#include <iterator>
#include <sstream>

namespace fault_table
{

// The returned strings are literals, so callers may keep the pointer. The names go into the
// program column of the table and in front of each entry of the not-run list, so changing one
// changes the generated text.
const char *program_name(Program p)
{
    // There is no default case, which lets a compiler with switch warnings on point here when an
    // enumerator is added without a name.
    switch (p) {
    case Program::tarnis:
        return "tarnis";
    case Program::molvid:
        return "molvid";
    case Program::vesk:
        return "vesk";
    }
    // Reached only for a value outside the three enumerators; it keeps the function from running
    // off its end and gives callers a printable string instead of a null pointer.
    return "?";
}

namespace
{

using P = Program;

// Rows run side by side, each in a board of its own: a row selects only the tests
// its knob concerns, with a short neighbour that the knob must leave alone, and the
// correct board passes every test a knob row makes fail.
const char *const kLayers[] = {"-c", "@layers", "-d", "@out"};
// Must stay above kRows: objects in one file are initialised in the order of their definitions,
// and the vesk rows copy this vector while kRows is being built. Moved below, it would be read
// before its constructor ran. Only the pointers are copied, and they point to literals that last
// for the whole run.
const std::vector<const char *> layers(std::begin(kLayers), std::end(kLayers));

// Fields follow the order of Row: name, program, knobs, run, fails, message, traits; leaving out
// the last gives 0. A non-null fails needs a message, and for tarnis and molvid it must match an
// entry of run exactly, or the test expects no listed test to fail. A vesk row needs a message
// even when it passes, because its check searches the output for it unconditionally. Names become
// test names, so they must be unique and plain alphanumeric. Where a knob is a duration, it must
// pass the program's limit: AeuSlowJob's 4000000 us is 4 s against the 3000 ms in its message.
const std::vector<Row> kRows = {
    // The correct board.
    {"TarnisFences", P::tarnis, {},
     {"test_acquire_fence", "test_present_fence", "test_memory_write_complete_fence",
      "test_memory_writeout_composition"},
     nullptr, nullptr},
    {"TarnisRuntimePm", P::tarnis, {}, {"test_pm_runtime_usage", "test_pm_runtime_suspended"},
     nullptr, nullptr},
    {"TarnisSuspend", P::tarnis, {},
     {"test_pm_system_suspend_display_on", "test_pm_system_suspend_display_off"}, nullptr,
     nullptr},
    {"TarnisCrop", P::tarnis, {}, {"test_source_crop_rgb_afbc"}, nullptr, nullptr, kLong},
    {"TarnisRotation", P::tarnis, {}, {"test_rotation_afbc_compressed"}, nullptr, nullptr, kLong},
    {"TarnisSweepOnePlane", P::tarnis, {}, {"test_scaling_composition_sweep_one_plane"}, nullptr,
     nullptr, kLong},
    {"TarnisSweepThreePlane", P::tarnis, {}, {"test_scaling_composition_sweep_three_plane"},
     nullptr, nullptr, kLong},
    {"MolvidCompression", P::molvid, {},
     {"aeu_kernel_afbc_test", "aeu_kernel_formats_rgb_test", "aeu_kernel_formats_yuv_test",
      "aeu_kernel_tile_solid_rgb_test"},
     nullptr, nullptr},
    {"MolvidPower", P::molvid, {},
     {"aeu_kernel_runtime_pm_usage_test", "aeu_kernel_runtime_pm_suspended_test",
      "aeu_kernel_system_pm_suspend_stream_off_test"},
     nullptr, nullptr},
    {"MolvidStability", P::molvid, {}, {"aeu_kernel_stability_test"}, nullptr, nullptr},
    {"VeskLayers", P::vesk, {}, layers, nullptr, "Run Complete"},
    {"VeskXr", P::vesk, {}, {"-c", "@xr", "-d", "@out"}, nullptr, "Run Complete", kXrBoard},

    // Allocation and kernel files.
    {"FailAlloc", P::vesk, {{"fail_alloc", "1"}}, layers, "vesk", "Frame 0 failed on generation",
     kEndsBeforePost},
    {"DebugfsMountFails", P::vesk, {{"debugfs_mounted", "0"}, {"fail_mount", "1"}},
     {"-R", "-c", "@layers", "-d", "@out"}, nullptr, "Mounting debugfs failed!"},

    // The display.
    {"RefuseAtomicCap", P::vesk, {{"card0/refuse_client_cap", "3"}}, layers, "vesk",
     "set DRM_CLIENT_CAP_ATOMIC failed", kEndsBeforePost},
    {"CorruptInFormats", P::vesk, {{"card0/corrupt_in_formats", "1"}}, layers, "vesk",
     "Invalid IN_FORMATS blob", kEndsBeforePost},
    {"FailCreateBlob", P::vesk, {{"card0/fail_create_blob", "1"}}, layers, "vesk",
     "Failed to create gamut blob[0]", kEndsBeforePost},
    {"Unplugged", P::vesk, {{"card0/connector/HDMI-A-1/status", "disconnected"}}, layers, "vesk",
     "Mode setting failed", kEndsBeforePost},
    {"FailNextCommit", P::vesk, {{"card0/fail_next_commit", "22"}}, layers, nullptr,
     "Resetting QEVH5010:00 failed (-22)"},
    {"RefuseXr", P::vesk, {{"card0/refuse_xr", "1"}}, {"-c", "@xr", "-d", "@out"}, "vesk",
     "Failed to set scene number 0", kXrBoard},
    {"IgnoreInFence", P::tarnis, {{"card0/ignore_in_fence_fd", "1"}},
     {"test_acquire_fence", "test_memory_write_complete_fence"}, "test_acquire_fence",
     "Should time out!"},
    {"WritebackNeverSignals", P::tarnis, {{"card0/writeback_fence_never", "1"}},
     {"test_memory_writeout_composition", "test_pm_runtime_usage"},
     "test_memory_writeout_composition", "Time out "},
    {"WritebackFenceLate", P::tarnis, {{"card0/writeback_fence_delay_us", "2000000"}},
     {"test_memory_writeout_composition", "test_pm_runtime_usage"},
     "test_memory_writeout_composition", "Time out "},
    {"WritebackFormatsCut", P::tarnis, {{"card0/writeback_formats_size", "6"}},
     {"test_memory_writeout_composition"}, nullptr,
     "Unexpected WRITEBACK_PIXEL_FORMATS blob size: 6"},
    {"DriverLeak", P::tarnis, {{"pm/zelvan_dp/leak_on_resume", "96"}},
     {"test_memory_writeout_composition"}, "test_memory_writeout_composition",
     "Memory leak detected"},
    // Made at the driver's next open file: the fixture's, after it cleared kmemleak.
    {"InjectedLeak", P::tarnis, {{"kmemleak_inject", "64 zelvan_dp"}},
     {"test_memory_writeout_composition", "test_pm_runtime_usage"},
     "test_memory_writeout_composition", "Memory leak detected"},
    {"RotateClockwise", P::tarnis, {{"card0/rotate_clockwise", "1"}},
     {"test_rotation_afbc_compressed", "test_pm_runtime_usage"}, "test_rotation_afbc_compressed",
     "Input and output rectangles did not match", kLong},
    {"IgnoreSrcX", P::tarnis, {{"card0/ignore_src_x", "1"}},
     {"test_source_crop_rgb_afbc", "test_memory_write_complete_fence"}, "test_source_crop_rgb_afbc",
     "Pixel mismatch at", kLong},
    {"BleedPastDestination", P::tarnis, {{"card0/bleed_past_destination", "1"}},
     {"test_scaling_composition_sweep_one_plane", "test_memory_write_complete_fence"},
     "test_scaling_composition_sweep_one_plane", "Written buffer mismatch"},
    {"GreyBackground", P::tarnis, {{"card0/grey_background", "1"}},
     {"test_iommu_different_kinds_memory", "test_pm_runtime_usage"},
     "test_iommu_different_kinds_memory", "Pixel mismatch"},
    {"SkipDegamma", P::tarnis, {{"card0/skip_degamma", "1"}},
     {"test_scaling_composition_sweep_three_plane"}, "test_scaling_composition_sweep_three_plane",
     "Written buffer mismatch"},
    {"ShiftFlipTimestamps", P::tarnis, {{"card0/flip_timestamp_shift_us", "150"}},
     {"test_performance_complex_scenes"}, "test_performance_complex_scenes",
     "Couldn't find a matching vsync for flip event."},
    {"DropFlipEvents", P::tarnis, {{"card0/drop_flip_events", "3"}},
     {"test_performance_complex_scenes"}, "test_performance_complex_scenes",
     "Not all flip events received", kLong},

    // Power management of the display.
    {"DisplayNeverAutosuspends", P::tarnis, {{"pm/zelvan_dp/never_autosuspend", "1"}},
     {"test_pm_runtime_suspended", "test_pm_runtime_usage"}, "test_pm_runtime_suspended",
     "Device not suspended"},
    {"ClockKeptEnabled", P::tarnis, {{"clk/dpu0_aclk/keep_enabled", "1"}},
     {"test_pm_runtime_suspended", "test_pm_runtime_usage"}, "test_pm_runtime_suspended",
     "ACLK is not disabled."},
    {"DisplayUsageOffByOne", P::tarnis, {{"pm/zelvan_dp/usage_off_by_one", "1"}},
     {"test_pm_runtime_usage", "test_memory_write_complete_fence"}, "test_pm_runtime_usage",
     "usage==expected_usage[i]"},
    {"DisplaySuspendsWhileRunning", P::tarnis, {{"pm/zelvan_dp/crtc_unreferenced", "1"}},
     {"test_pm_runtime_enabled", "test_pm_runtime_active"}, "test_pm_runtime_active",
     "status==RPM_ACTIVE"},
    {"NoRestoreAfterReset", P::tarnis, {{"pm/zelvan_dp/no_restore", "1"}},
     {"test_pm_system_suspend_display_on"}, "test_pm_system_suspend_display_on",
     "Output buffer mismatch"},
    {"FailedSuspendStage", P::tarnis, {{"pm/suspend_fail", "suspend"}},
     {"test_pm_system_suspend_display_off"}, "test_pm_system_suspend_display_off",
     "System suspend stats error!"},

    // The AEU.
    {"CorruptBody", P::molvid, {{"aeu/corrupt_offset", "1024"}, {"aeu/corrupt_bytes", "12"}},
     {"aeu_kernel_afbc_test", "aeu_kernel_runtime_pm_usage_test"}, "aeu_kernel_afbc_test",
     "test failed because output afbc data is different with conference"},
    {"CorruptHeader", P::molvid, {{"aeu/corrupt_offset", "0"}, {"aeu/corrupt_bytes", "5"}},
     {"aeu_kernel_tile_solid_rgb_test"}, "aeu_kernel_tile_solid_rgb_test",
     "afterCompressJobDone() check failed"},
    {"BlankSource", P::molvid, {{"aeu/blank_source", "1"}}, {"aeu_kernel_formats_rgb_test"},
     "aeu_kernel_formats_rgb_test", "Dumped frame content is wrong"},
    {"FailedJob", P::molvid, {{"aeu/fail_jobs", "1"}}, {"aeu_kernel_afbc_test"},
     "aeu_kernel_afbc_test",
     "Compression job failed: destination buffer 0 dequeued with V4L2_BUF_FLAG_ERROR"},
    {"EmptyJob", P::molvid, {{"aeu/empty_jobs", "1"}}, {"aeu_kernel_afbc_test"},
     "aeu_kernel_afbc_test", "Compression job failed: destination buffer 0 dequeued with bytesused 0"},
    {"RefuseSFmt", P::molvid, {{"aeu/fail_s_fmt", "22"}}, {"aeu_kernel_formats_rgb_test"},
     "aeu_kernel_formats_rgb_test", "Set input buffer format failed"},
    {"WiderWidth", P::molvid, {{"aeu/s_fmt_width_delta", "1"}}, {"aeu_kernel_formats_yuv_test"},
     "aeu_kernel_formats_yuv_test", "Input buffer format is different with what we set"},
    {"RefuseQbuf", P::molvid, {{"aeu/fail_qbuf", "22"}}, {"aeu_kernel_afbc_test"},
     "aeu_kernel_afbc_test", "Failed to queue buf with VIDIOC_QBUF."},
    {"AeuNeverCompletes", P::molvid, {{"aeu/never_complete", "1"}}, {"aeu_kernel_afbc_test"},
     "aeu_kernel_afbc_test", "Timed out waiting for jobs done"},
    {"AeuNeverCompletesInVesk", P::vesk, {{"aeu/never_complete", "1"}}, layers, "vesk",
     "AEU job did not complete within 3000 ms", kEndsBeforePost},
    {"AeuSlowJob", P::vesk, {{"aeu/job_time_us", "4000000"}}, layers, "vesk",
     "AEU job did not complete within 3000 ms", kEndsBeforePost},
    {"AeuUsageOffByOne", P::molvid, {{"pm/zelvan_aeu/usage_off_by_one", "1"}},
     {"aeu_kernel_runtime_pm_usage_test", "aeu_kernel_afbc_test"},
     "aeu_kernel_runtime_pm_usage_test", "usage should be 0 before stream on [1]"},
    {"AeuNeverAutosuspends", P::molvid, {{"pm/zelvan_aeu/never_autosuspend", "1"}},
     {"aeu_kernel_runtime_pm_suspended_test", "aeu_kernel_afbc_test"},
     "aeu_kernel_runtime_pm_suspended_test",
     "expect runtime pm status is suspended after stream off, but not!"},
    {"DropKmsg", P::molvid, {{"aeu/drop_kmsg", "zelvan_aeu_sys_pm_complete"}},
     {"aeu_kernel_system_pm_suspend_stream_off_test"},
     "aeu_kernel_system_pm_suspend_stream_off_test", "zelvan_aeu_sys_pm_complete   expected!!"},
    {"HoldModule", P::molvid, {{"aeu/hold_module", "1"}}, {"aeu_kernel_stability_test"},
     "aeu_kernel_stability_test", "rmmod zelvan_aeu failed with status 1"},
    {"FailInsmod", P::molvid, {{"aeu/fail_insmod", "5"}}, {"aeu_kernel_stability_test"},
     "aeu_kernel_stability_test", "insmod /zelvan-aeu.ko failed with status 1"},
};

// Nothing here compares this list with kRows, so a knob that gains a row must be taken out by
// hand, or the document will still say that no row sets it. The knob text is printed between
// backticks, which is why the angle brackets in the edid path show up literally instead of being
// read as an HTML tag.
const std::vector<Uncovered> kUncovered = {
    {"card0/commit_log", "a record of the commits, not a fault"},
    {"input/keys", "a stimulus, not a fault: vesk's keyboard checks press keys with it"},
    {"card0/connector/<name>/edid",
     "a stimulus: a sink with another EDID or none is not a fault (tarnis's writeout and "
     "vesk's layers pass with an empty EDID, on the 2.2 gamma default)"},
    {"fail_sync",
     "caught by nothing: with DMA_BUF_IOCTL_SYNC failing, tarnis's writeout test and vesk's "
     "layers example pass and print nothing"},
    {"card0/accept_corrupt_modes",
     "caught by none of the three programs: its test is in the video-transmit suite, which "
     "tarnis does not list"},
};

// Every listed test of tarnis and molvid runs on the board (their own end-to-end checks
// run them all), so the list is empty.
const std::vector<NotRun> kNotRun = {};

} // namespace

// Hands out a reference to the one static list, so iterating over it copies nothing and pointers
// to its rows stay valid until the program exits. The order is that of the definition, and both
// the table and the test cases follow it.
const std::vector<Row> &rows()
{
    return kRows;
}

const std::vector<Uncovered> &uncovered()
{
    return kUncovered;
}

// May be empty, and markdown() words its section differently in that case, so callers should not
// count on a first element.
const std::vector<NotRun> &not_run()
{
    return kNotRun;
}

namespace
{

// Builds the knob cell, keeping the order in which the test sets the knobs. CorruptBody gives
// "`aeu/corrupt_offset` = 1024, `aeu/corrupt_bytes` = 12".
std::string knobs_text(const Row &r)
{
    // Without this case a row with no knobs would leave its cell blank, and a reader could not
    // tell that the unmodified board is meant.
    if (r.knobs.empty())
        return "none (the correct board)";
    std::string s;
    // The separator depends on whether s is still empty, so the first knob gets none. Wrapping it
    // in std::string makes the first operand a string; two plain character pointers could not be
    // added.
    for (const Knob &k : r.knobs)
        s += std::string(s.empty() ? "" : ", ") + "`" + k.path + "` = " + k.value;
    return s;
}

// Builds the cell for what is run. For vesk the entries are command-line arguments, so they are
// joined with spaces and quoted as code: VeskXr gives "`-c @xr -d @out`". For the other two they
// are test names, joined with commas. The @ placeholders stay as written here; the end-to-end test
// replaces them with real paths.
std::string run_text(const Row &r)
{
    std::string s;
    for (const char *a : r.run)
        s += std::string(s.empty() ? "" : r.program == Program::vesk ? " " : ", ") + a;
    return r.program == Program::vesk ? "`" + s + "`" : s;
}

// Four outcomes share this cell. TarnisFences has neither fails nor message and gives "all pass";
// FailNextCommit has only a message and gives "passes, printing" with that text; FailAlloc, a
// failing vesk row, gives "fails:" and its message; IgnoreInFence gives "test_acquire_fence
// fails:" and its message.
std::string verdict_text(const Row &r)
{
    // The only branch in which message may be null. Below it the message is appended unchecked, so
    // a failing row without one would be undefined behaviour.
    if (!r.fails)
        return r.message ? std::string("passes, printing \"") + r.message + "\"" : "all pass";
    // For vesk, fails is just a marker that holds the program's own name, which the program column
    // already shows, so it is left out of the text.
    if (r.program == Program::vesk)
        return std::string("fails: \"") + r.message + "\"";
    return std::string(r.fails) + " fails: \"" + r.message + "\"";
}

} // namespace

// The result depends on nothing but the lists and the fixed text, with no time, path or
// environment in it, so repeated calls give identical output that can be compared with a stored
// copy. Cell text is not escaped: a vertical bar in a row's name, knob, argument or message would
// split the cell and shift the columns after it.
std::string markdown()
{
    std::ostringstream md;
    // The text ends with the table's header and separator lines, whose five columns must match the
    // five cells written in the loop below. The blank line before the header is needed for the
    // table to be recognised, and no blank line may follow the separator, as that would end the
    // table before its first row.
    md << "Generated from `selftest/e2e/fault_table.cpp` by `fault_table_md`; the check "
          "`fault_table_unit` fails when this section and the table differ.\n\n"
          "Each row runs one program on a board of its own (`ctest -L e2e -R fault_table`; `@layers` and `@xr` are the shipped example scenes, `@out` the dump directory): on "
          "the correct board every selected test passes; with a knob of "
          "`/sys/kernel/debug/simboard/` set the test that guards against it fails with its "
          "message and the other selected tests pass. tarnis and molvid also write their "
          "JUnit report, whose structure is checked; vesk writes none (its verdict is its "
          "exit status, its output and the frames it dumps, checked as TGA files).\n\n"
          "| row | knob | program | tests run | expected |\n|---|---|---|---|---|\n";
    // Two of the traits show up as suffixes to the name, and a row can carry both. kEndsBeforePost
    // is not printed, so setting it leaves the text unchanged.
    for (const Row &r : rows())
        md << "| " << r.name << (r.traits & kLong ? " (long)" : "")
           << (r.traits & kXrBoard ? " (XR board)" : "") << " | " << knobs_text(r) << " | " << program_name(r.program)
           << " | " << run_text(r) << " | " << verdict_text(r) << " |\n";
    // The leading newline makes the blank line that ends the table; without it this sentence would
    // be taken as another row.
    md << "\nKnobs no row sets:\n\n";
    for (const Uncovered &u : uncovered())
        md << "- `" << u.knob << "`: " << u.why << "\n";
    // Left without a line end on purpose: an empty list continues the sentence with "none", while
    // a filled one ends the line and adds the blank line that the bullets below need.
    md << "\nTests the board cannot run:";
    if (not_run().empty())
        md << " none; every listed test of tarnis and molvid runs on it.\n";
    else
        md << "\n\n";
    // Runs zero times for an empty list, so it needs no guard of its own after the branch above.
    for (const NotRun &n : not_run())
        md << "- " << program_name(n.program) << " " << n.test << ": " << n.why << "\n";
    // Explains the "(long)" suffix written in the table loop, so the wording of the two has to
    // change together. The leading newline separates the paragraph from whichever form of the
    // previous section was printed.
    md << "\nRows marked (long) run in the default build only: the sanitizer build is some five "
          "times slower and their code is that of the shorter rows. The performance test's pass "
          "needs the machine to itself (`tarnis_perf_e2e_test` runs it alone).\n";
    return md.str();
}

} // namespace fault_table
