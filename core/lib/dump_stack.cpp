// This processor layer has no generic stack dump; say so rather than print nothing.
#include <tavek/kernel.h>
#include <tavek/export.h>

extern "C" void dump_stack() { printk(KERN_NOTICE "This architecture does not implement dump_stack()\n"); }

EXPORT_SYMBOL(dump_stack);
