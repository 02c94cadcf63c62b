// The AEU tests' six message streams: a message ends with std::endl, and the
// flush hands it to the test framework at the stream's level.
#pragma once

#include <list>
#include <ostream>
#include <sstream>
#include <string>

enum LogLevel : int {
    INFO = 0,
    DEBUG = 1,
    WARN = 2,
    SKIP = 3,
    FAIL = 4,
    FATAL = 5,
};

class ZelvanAeuLog : public std::ostream
{
public:
    explicit ZelvanAeuLog(int level);
    ~ZelvanAeuLog() override;

    // The messages delivered so far, in order (the framework keeps pointers to them).
    const std::list<std::string> &messages() const { return buffer.msgLogList; }

    class ZelvanAeuLogBuf : public std::stringbuf
    {
    public:
        explicit ZelvanAeuLogBuf(int level) : level(level) {}

    protected:
        int sync() override;

    private:
        friend class ZelvanAeuLog;
        int level;
        // Results point into these copies until the report is written, so they
        // live as long as the stream.
        std::list<std::string> msgLogList;
    };

private:
    ZelvanAeuLogBuf buffer;
};

namespace AeuLog
{
extern ZelvanAeuLog info;
extern ZelvanAeuLog dbg;
extern ZelvanAeuLog skip;
extern ZelvanAeuLog warn;
extern ZelvanAeuLog fail;
extern ZelvanAeuLog fatal;
} // namespace AeuLog
