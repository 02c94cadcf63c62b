/*
 * Runs rmmod and insmod through the shell and judges a driver reload by two things: the command's
 * exit status and whether a device node can be found afterwards. The load is tried even when the
 * unload failed, and a failure in either half makes the result false.
 */
#include "AeuKernelModule.h"

#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "ZelvanAeuDev.h"
#include "ZelvanAeuLog.h"

namespace
{

// The commands are fixed texts made of the program's own constants.
int runModuleCommand(const std::string &command)
{
    AeuLog::info << command << std::endl;
    const int status = std::system(command.c_str());
    sleep(2);
    // system() gives a wait status, not an exit code: exit code 1 arrives as 256 and is unpacked
    // to 1 below. Death by a signal gives -1.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

int rmmodModule(const char *moduleName)
{
    return runModuleCommand(std::string("rmmod ") + moduleName);
}

int insmodModule(const char *filePath)
{
    return runModuleCommand(std::string("insmod ") + filePath);
}

bool aeuReloadModule()
{
    bool ok = true;
    if (const int status = rmmodModule(kAeuModuleName); status != 0) {
        AeuLog::fail << "rmmod " << kAeuModuleName << " failed with status " << status << std::endl;
        ok = false;
    } else if (!ZelvanAeuDev::findDeviceNode().empty()) {
        AeuLog::fail << "The AEU device is still there after rmmod" << std::endl;
        ok = false;
    }
    if (const int status = insmodModule(kAeuModuleFile); status != 0) {
        AeuLog::fail << "insmod " << kAeuModuleFile << " failed with status " << status << std::endl;
        ok = false;
    } else if (ZelvanAeuDev::findDeviceNode().empty()) {
        AeuLog::fail << "The AEU device did not come back after insmod" << std::endl;
        ok = false;
    }
    return ok;
}
