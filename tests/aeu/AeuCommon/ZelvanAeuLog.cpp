/*
 * Collects streamed text and, on each flush, passes it to the test framework call that matches the
 * stream's level.
 */
#include "ZelvanAeuLog.h"

#include "zelvan_utf_log.h"
#include "zelvan_utf_result.h"

// The base is built before buffer exists, so it starts with null; rdbuf then attaches the buffer
// and clears the error state null had set.
ZelvanAeuLog::ZelvanAeuLog(int level) : std::ostream(nullptr), buffer(level)
{
    rdbuf(&buffer);
}

ZelvanAeuLog::~ZelvanAeuLog()
{
    rdbuf(nullptr);
}

int ZelvanAeuLog::ZelvanAeuLogBuf::sync()
{
    std::string text = str();
    if (text.empty())
        return 0;
    // Only the newline of std::endl is dropped: a flush without one keeps every
    // character of the message.
    if (text.back() == '\n')
        text.pop_back();
    str(std::string());
    // A std::list never moves its elements, so msg stays valid as later messages are added.
    const char *msg = msgLogList.emplace_back(std::move(text)).c_str();
    switch (level) {
    case INFO:
        zelvan_utf_loginf("%s\n", msg);
        break;
    case DEBUG:
        zelvan_utf_logdbg("%s\n", msg);
        break;
    case SKIP:
        zelvan_utf_test_skip_msg(msg);
        break;
    case WARN:
        zelvan_utf_test_warn(msg);
        break;
    case FAIL:
        zelvan_utf_test_fail(msg);
        break;
    default:
        zelvan_utf_test_fatal(msg);
        break;
    }
    return 0;
}

namespace AeuLog
{
ZelvanAeuLog info(INFO);
ZelvanAeuLog dbg(DEBUG);
ZelvanAeuLog skip(SKIP);
ZelvanAeuLog warn(WARN);
ZelvanAeuLog fail(FAIL);
ZelvanAeuLog fatal(FATAL);
} // namespace AeuLog
