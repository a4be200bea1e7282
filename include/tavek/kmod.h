// The module auto-loader: asks user space to load a module by name.
#pragma once

extern "C" {
int request_module(const char* name);
// sysctl "modprobe": the loader program; "tainted": what loaded modules did to the kernel.
extern char module_loader_path[256];
extern int module_load_status;
}
