// Waits for the board's devices to go idle between program runs.
#pragma once

namespace selftest
{

// Waits (at most 5 s each) until the display processor and the AEU have
// runtime-suspended after an earlier run on the same board, so that every run
// starts from the board as it boots: a run right after another would find a
// device still awake, and a knob acting on resume needs the device asleep first.
void wait_devices_idle();

} // namespace selftest
