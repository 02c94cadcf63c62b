// A board knob (a file below /sys/kernel/debug/simboard/) set for one scope: the
// value it held is written back when the scope ends, so a check leaves the board
// as it found it.
#pragma once

#include <string>

namespace selftest
{

inline const std::string knob_dir = "/sys/kernel/debug/simboard/";

class Knob
{
  public:
    // `name` below knob_dir, or an absolute path.
    Knob(const std::string &name, const std::string &value);
    ~Knob();
    Knob(const Knob &) = delete;
    Knob &operator=(const Knob &) = delete;
    // Whether the value was written.
    bool ok() const { return ok_; }

  private:
    std::string path_;
    std::string old_;
    bool ok_ = false;
};

} // namespace selftest
