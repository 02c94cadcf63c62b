// What the power-management tests change on the board, as one text to compare
// before and after a run: a run puts it back, failing or not.
#pragma once

#include <string>

namespace selftest
{

// The PM test mode, the display's reset mask and the display's power control.
std::string power_settings();

} // namespace selftest
