// File-system layer routines that other code already calls but that are not built yet. Each
// does the honest thing for a layer that is not there.
#include <tavek/kernel.h>
#include <tavek/page_io.h>
#include <tavek/genhd.h>
#include <tavek/errno.h>
#include <tavek/fasync.h>
#include <tavek/proc_fs.h>
#include <tavek/irq.h>
#include <tavek/inode.h>
#include <tavek/blkdev.h>
#include <tavek/file_table.h>
#include <tavek/list.h>
#include <tavek/dcache.h>
#include <tavek/fs.h>
#include <tavek/boot_options.h>
#include <tavek/init.h>
#include <tavek/namei.h>
#include <tavek/initcalls.h>
#include <tavek/chrdev.h>
#include <tavek/block_dev.h>
#include <tavek/buffer_head.h>
#include <tavek/dnotify.h>







// sysctl values of pieces not built yet, with the values the system starts with.
extern "C" {
constinit int dquot_stat[2] = {};
}


