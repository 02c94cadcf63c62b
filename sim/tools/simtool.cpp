// The fake mount, insmod, modprobe and rmmod of the simulated board: each
// asks the board's kernel to do what the real tool would and exits with the
// real tool's status. Installed under those names first in PATH.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "kernel/proto.h"

int main(int argc, char **argv)
{
    using namespace sim;
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    UniqueFd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, proto::kSocketPath, sizeof a.sun_path - 1);
    if (!s || ::connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "%s: this %s works only on the simulated board (simboard run)\n",
                     name.c_str(), name.c_str());
        return 1;
    }
    std::string args = name;
    for (int i = 1; i < argc; ++i) {
        args.push_back('\0');
        args += argv[i];
    }
    proto::Header h;
    h.op = proto::kTool;
    h.tid = static_cast<int32_t>(::gettid());
    proto::Message m;
    if (!proto::send_msg(s.get(), h, proto::bytes(args)) || !proto::recv_msg(s.get(), m) ||
        m.h.op != proto::kDone) {
        std::fprintf(stderr, "%s: the simulated board's kernel does not answer\n", name.c_str());
        return 1;
    }
    const std::string text = m.text();
    const size_t out = std::min(static_cast<size_t>(m.h.a[1]), text.size());
    std::fwrite(text.data(), 1, out, stdout);
    std::fwrite(text.data() + out, 1, text.size() - out, stderr);
    return static_cast<int>(m.h.a[0]);
}
