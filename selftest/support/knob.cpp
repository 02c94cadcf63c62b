#include "support/knob.h"

#include "support/files.h"

namespace selftest
{

Knob::Knob(const std::string &name, const std::string &value)
    : path_(name.empty() || name[0] != '/' ? knob_dir + name : name), old_(read_file(path_))
{
    ok_ = write_file(path_, value);
}

Knob::~Knob()
{
    // A knob reads back at least its line's end: nothing read, nothing to put back.
    if (!old_.empty())
        write_file(path_, old_);
}

} // namespace selftest
