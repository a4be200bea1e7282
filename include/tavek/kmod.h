// The module auto-loader and user-mode helpers: the kernel asks user space to load a module
// by name or to run a program.
#pragma once

extern "C" {
// 0 once the loader ran (whatever it did), -EPERM without a root, -ENOMEM when too many run.
int request_module(const char* name);
// In a kernel thread: becomes the program; returns only the negated error of the exec.
int exec_usermodehelper(const char* path, char** argv, char** envp);
// 0 when the program was started (or the path is empty), a negative error otherwise.
int call_usermodehelper(const char* path, char** argv, char** envp);
// Taken by the interface ioctls around each configuration request.
void netif_config_lock();
void netif_config_unlock();
// sysctl "modprobe": the loader program; "tainted": what loaded modules did to the kernel.
extern char module_loader_path[256];
extern int module_load_status;
}
