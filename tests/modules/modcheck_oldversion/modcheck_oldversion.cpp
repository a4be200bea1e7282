// Test fixture: a module tagged for another release, which the loader must refuse.
#include <tavek/module.h>
#include <tavek/kernel.h>

MODULE_TAG("kernel_version=2.4.19-ruze");

extern "C" {
int init_module() {
    printk("<6>modcheck_oldversion: loaded\n");
    return 0;
}
void cleanup_module() {}
}
