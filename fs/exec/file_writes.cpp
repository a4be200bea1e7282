// The writer count's denial, given back by the program loaders when they let a file go.
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>

extern "C" void allow_file_writes(file* f) {
    __atomic_add_fetch(&f->f_dentry->d_inode->i_writecount, 1, __ATOMIC_SEQ_CST);
}
