// Loadable modules: what the boot order calls.
#pragma once

extern "C" void modules_boot_init();
