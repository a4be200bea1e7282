// Shared between the page-table files: the report of a damaged directory entry, naming the
// source file and line that met it.
#pragma once
#include <tavek/kernel.h>

#define report_bad_dir(entry)                                                                \
    printk("%s:%d: bad pmd %08lx.\n", __kernel_file_stem(__FILE__), __LINE__,                \
           (unsigned long)(entry))
