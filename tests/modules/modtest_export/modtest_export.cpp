// Test fixture: a module that exports a symbol and publishes an inter-module pointer, so that
// another module can depend on it.
#include "modtest_export.h"
#include <tavek/module.h>
#include <tavek/kernel.h>

extern "C" {
// What the user module reads through the symbol and through the published pointer.
int modtest_export_value = 4242;
int modtest_export_calls = 0;

int modtest_export_add(int a, int b) {
    ++modtest_export_calls;
    return a + b;
}

int init_module() {
    inter_module_register("modtest-hook", &__this_module, &modtest_export_value);
    printk("<6>modtest_export: loaded\n");
    return 0;
}

void cleanup_module() {
    inter_module_unregister("modtest-hook");
    printk("<6>modtest_export: unloaded\n");
}
}

EXPORT_SYMBOL(modtest_export_value);
EXPORT_SYMBOL(modtest_export_add);
