// Unloading and loading the AEU driver module through the system shell.
#pragma once

constexpr const char *kAeuModuleName = "zelvan_aeu";
constexpr const char *kAeuModuleFile = "/zelvan-aeu.ko";

// "rmmod NAME" / "insmod FILE": logged, run by the shell, followed by a 2 s pause;
// the command's exit status (-1 when the shell could not run it).
int rmmodModule(const char *moduleName);
int insmodModule(const char *filePath);

// One unload and load of the AEU driver: each command must succeed and the device
// must go away and come back. False after each failure went to the fail stream.
bool aeuReloadModule();
