// Test fixture: a module that uses the exporting module's symbols and its published pointer.
#include "../modtest_export/modtest_export.h"
#include <tavek/module.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {
const int* hook = nullptr;
}

extern "C" {

int init_module() {
    hook = static_cast<const int*>(inter_module_get("modtest-hook"));
    if (!hook) return -ENOENT;
    int sum = modtest_export_add(modtest_export_value, *hook);
    printk("<6>modtest_use: sum %d\n", sum);
    return 0;
}

void cleanup_module() {
    inter_module_put("modtest-hook");
    printk("<6>modtest_use: unloaded\n");
}
}
