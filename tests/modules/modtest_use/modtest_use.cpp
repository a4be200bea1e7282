// Test fixture: a module that uses the exporting module's symbols and its published pointer.
#include <tavek/module.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

extern "C" {
extern int modtest_export_value;
int modtest_export_add(int a, int b);

namespace {
const int* hook = nullptr;
}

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
