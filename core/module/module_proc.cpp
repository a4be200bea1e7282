// /proc/modules and /proc/ksyms: the module list's two files.
#include <tavek/module.h>
#include <tavek/proc_fs.h>
#include <tavek/seq_file.h>
#include <tavek/file_table.h>

namespace {

// The whole text each time; the reader's slice is cut from it by the caller.
int modules_get_info(char* page, char**, long, int) { return module_list_text(page); }

int ksyms_open(inode*, file* f) { return seq_open(f, &ksyms_op); }

constexpr file_operations ksyms_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ksyms_open,
    .release = seq_release,
};

}  // namespace

extern "C" void module_proc_init() {
    create_proc_info_entry("modules", 0, nullptr, modules_get_info);
    if (proc_entry* e = create_proc_entry("ksyms", 0, nullptr))
        e->proc_fops = const_cast<file_operations*>(&ksyms_operations);
}
