// A key-event input device: /dev/input/event0 (13:64), evdev records of 24 bytes to every
// open, driven by the debugfs knob /sys/kernel/debug/simboard/input/keys, so a test can
// press keys without a keyboard and without sleeping.
#include <linux/input.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

#include "kernel/driver.h"
#include "kernel/pm/text.h"

namespace sim
{
namespace
{

constexpr unsigned kMajor = 13, kMinor = 64;
constexpr const char *kName = "simboard keys";
constexpr const char *kDevice = "/sys/devices/virtual/input/input0";

class EventFile;
// Holds raw pointers that inject posts through. The constructor adds a file and release takes it
// out, so release has to run before the object is destroyed.
std::vector<EventFile *> g_clients; // open files, in open order

class EventFile final : public File
{
  public:
    EventFile() { g_clients.push_back(this); }
    void release() override
    {
        g_clients.erase(std::remove(g_clients.begin(), g_clients.end(), this), g_clients.end());
    }
    long ioctl(Call &call, unsigned long req, UserPtr arg) override;
};

// A few evdev queries: version, identity, name, event and key bits.
long EventFile::ioctl(Call &call, unsigned long req, UserPtr arg)
{
    if (_IOC_TYPE(req) != 'E')
        return -ENOTTY;
    // The fixed-size queries are compared as whole request numbers. Name and bit queries carry the
    // caller's buffer length in the request, so further down they are matched by direction and
    // number alone.
    if (req == EVIOCGVERSION) {
        const int v = EV_VERSION;
        return call.put(arg, v) ? -EFAULT : 0;
    }
    if (req == EVIOCGID) {
        const input_id id{BUS_VIRTUAL, 0x1d6b, 0x0001, 0x0100};
        return call.put(arg, id) ? -EFAULT : 0;
    }
    const size_t len = _IOC_SIZE(req);
    // Cuts the answer to the caller's length and returns the bytes copied, not 0. The name with
    // its terminator is 14 bytes: a 256-byte buffer gets 14, an 8-byte one gets "simboard" with no
    // terminator.
    const auto reply = [&](const void *data, size_t n) -> long {
        n = std::min(n, len);
        return call.copy_to_user(arg, data, n) ? -EFAULT : static_cast<long>(n);
    };
    if (_IOC_DIR(req) != _IOC_READ)
        return -ENOTTY;
    if (_IOC_NR(req) == _IOC_NR(EVIOCGNAME(0)))
        return reply(kName, std::strlen(kName) + 1);
    if (_IOC_NR(req) == _IOC_NR(EVIOCGBIT(0, 0))) {
        // Event type 0 asks which event types exist. The array is larger than needed, and the
        // reply sends (31 + 7) / 8 = 4 bytes of it. EV_REP is 20, so it lands in byte 2 as bit 4.
        uint8_t bits[KEY_MAX / 8 + 1] = {};
        bits[EV_SYN / 8] |= 1 << (EV_SYN % 8);
        bits[EV_KEY / 8] |= 1 << (EV_KEY % 8);
        bits[EV_REP / 8] |= 1 << (EV_REP % 8);
        return reply(bits, (EV_MAX + 7) / 8);
    }
    if (_IOC_NR(req) == _IOC_NR(EVIOCGBIT(EV_KEY, 0))) {
        uint8_t bits[KEY_MAX / 8 + 1] = {};
        // Announces one unbroken range of keys; the bits above KEY_MICMUTE stay zero, but the full
        // array is still sent.
        for (unsigned k = KEY_ESC; k <= KEY_MICMUTE; ++k)
            bits[k / 8] |= static_cast<uint8_t>(1 << (k % 8));
        return reply(bits, sizeof bits);
    }
    return -ENOTTY;
}

// Each record takes its own timestamp, so the records of one key press may differ by some
// microseconds. For EV_KEY, value 1 is a press, 2 an auto-repeat and 0 a release.
void emit(std::vector<input_event> &out, uint16_t type, uint16_t code, int32_t value)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now); // evdev's default clock
    input_event e{};
    e.time.tv_sec = now.tv_sec;
    e.time.tv_usec = now.tv_nsec / 1000;
    e.type = type;
    e.code = code;
    e.value = value;
    out.push_back(e);
}

// "CODE [REPEATS]" per line (or several codes on one line): each key is pressed, held
// for REPEATS auto-repeat records and released, each record followed by a SYN_REPORT.
long inject(std::string_view text)
{
    std::istringstream lines{std::string(text)};
    // Everything is collected before anything is posted, so a bad line anywhere in the text fails
    // the write without delivering the keys of the lines before it.
    std::vector<input_event> events;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::vector<long long> v;
        for (std::string w; in >> w;) {
            long long n = 0;
            if (!pm::parse_number(w, n) || n < 0)
                return -EINVAL;
            v.push_back(n);
        }
        // Blank lines are skipped here, which also guarantees that v[0] exists for the checks that
        // follow.
        if (v.empty())
            continue;
        // A second number on a line is taken as the repeat count, never as another key, and a
        // third is refused. The limit of 1000 repeats bounds a line at 2004 records.
        if (v[0] == 0 || v[0] > KEY_MAX || v.size() > 2 || (v.size() == 2 && v[1] > 1000))
            return -EINVAL;
        const auto code = static_cast<uint16_t>(v[0]);
        const long long repeats = v.size() == 2 ? v[1] : 0;
        // For "30 2" this produces one press, two repeats and one release of key 30, each with its
        // SYN_REPORT: eight records.
        emit(events, EV_KEY, code, 1);
        emit(events, EV_SYN, SYN_REPORT, 0);
        for (long long i = 0; i < repeats; ++i) {
            emit(events, EV_KEY, code, 2);
            emit(events, EV_SYN, SYN_REPORT, 0);
        }
        emit(events, EV_KEY, code, 0);
        emit(events, EV_SYN, SYN_REPORT, 0);
    }
    // Records one by one, so a reader of 24 bytes always gets a whole one.
    for (EventFile *c : g_clients)
        for (const input_event &e : events)
            c->post(std::as_bytes(std::span(&e, 1)));
    // The whole text counts as consumed, also when no file is open and the events go nowhere.
    return static_cast<long>(text.size());
}

void probe(Kernel &k)
{
    const std::string ev = std::string(kDevice) + "/event0";
    const std::string devno = std::to_string(kMajor) + ":" + std::to_string(kMinor);
    k.mkdir_p(ev);
    k.write_file(std::string(kDevice) + "/name", std::string(kName) + "\n");
    k.write_file(std::string(kDevice) + "/phys", "simboard/input0\n");
    k.write_file(std::string(kDevice) + "/uevent", std::string("NAME=\"") + kName + "\"\n");
    k.write_file(ev + "/dev", devno + "\n");
    k.write_file(ev + "/uevent", "MAJOR=" + std::to_string(kMajor) + "\nMINOR=" +
                                     std::to_string(kMinor) + "\nDEVNAME=input/event0\n");
    // Resolved from inside event0, the two steps up lead to the directory holding input0, so the
    // link ends at the parent device.
    k.symlink("../../input0", ev + "/device");
    k.mkdir_p("/sys/class/input");
    k.symlink(kDevice, "/sys/class/input/input0");
    k.symlink(ev, "/sys/class/input/event0");
    k.mkdir_p("/sys/dev/char");
    // Lets a program that knows just the device number 13:64 find the sysfs directory.
    k.symlink(ev, "/sys/dev/char/" + devno);
    k.mkdir_p("/dev/input");
    k.add_chrdev("/dev/input/event0", kMajor, kMinor,
                 [](Call &, int, std::unique_ptr<File> &out) -> long {
                     // Every open gets its own EventFile, and its constructor signs it up for the
                     // events injected from then on.
                     out = std::make_unique<EventFile>();
                     return 0;
                 },
                 nullptr, 0660);
    Attribute keys;
    // Just store is set, in line with mode 0200: the knob can be written but not read.
    keys.store = inject;
    k.add_attr(std::string(pm::kKnobDir) + "/input/keys", std::move(keys), nullptr, 0200);
}

} // namespace
} // namespace sim

SIM_DRIVER(input, sim::probe);
