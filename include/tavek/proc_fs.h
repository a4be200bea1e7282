// The process file system: what the boot order calls.
#pragma once

extern "C" void proc_boot_init();
