// A SCSI host and device of the tests' own, linked into the host list for the length of a
// case, and the kernel log written since a point.
#pragma once
#include <tavek/scsi.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include "core/printk/log_ring.h"
#include "drivers/scsi/scsi_internal.h"

struct scsi_fixture {
    scsi_host_template templ{};
    scsi_host* host = nullptr;
    scsi_device* dev = nullptr;

    explicit scsi_fixture(u16 sg_table_size = 32, bool clustering = false, bool isa = false,
                          u8 extra_flags = 0) {
        templ.name = "ktest host";
        templ.sg_table_size = sg_table_size;
        templ.max_sectors = 255;
        templ.can_queue = 1;
        templ.cmd_per_lun = 1;
        templ.flags = u8((clustering ? SHT_CLUSTERING : 0) | (isa ? SHT_ISA_DMA_ONLY : 0) | extra_flags);
        host = static_cast<scsi_host*>(kmalloc(sizeof(scsi_host), gfp_kernel));
        memset(host, 0, sizeof *host);
        host->hostt = &templ;
        host->sg_table_size = sg_table_size;
        host->max_sectors = 255;
        host->can_queue = 1;
        host->clustering = clustering;
        host->isa_dma_only = isa;
        host->max_id = host->max_lun = 8;
        host->max_cmd_len = 12;
        host->host_no = 200;
        init_waitqueue_head(&host->host_wait);
        dev = static_cast<scsi_device*>(kmalloc(sizeof(scsi_device), gfp_kernel));
        memset(dev, 0, sizeof *dev);
        dev->host = host;
        dev->online = 1;
        dev->type = 0;
        dev->scsi_level = 3;
        dev->queue_depth = 2;
        dev->sector_size = 512;
        init_waitqueue_head(&dev->cmd_wait);
        // The suites run before the block layer has its request records: the queue gets
        // only what the mid-layer itself reads.
        list_init(&dev->request_queue.pending);
        dev->request_queue.queue_data = dev;
        dev->request_queue.request_handler = scsi_request_routine;
        scsi_choose_merge_fns(dev);
        host->devices = dev;
        host->next = scsi_hostlist;
        scsi_hostlist = host;
    }
    ~scsi_fixture() {
        scsi_hostlist = host->next;
        scsi_drop_commandblocks(dev);
        kfree(dev);
        kfree(host);
    }
};

// A DMA pool of the start-up page, released again at the end of the case.
struct pool_case {
    bool ok;
    pool_case() : ok(scsi_dma_sectors == 0 && scsi_init_dma_pool() == 0) {}
    ~pool_case() {
        scsi_host* saved = scsi_hostlist;
        scsi_hostlist = nullptr;
        resize_dma_pool();
        scsi_hostlist = saved;
    }
};

// The log text written since the record was made, without the level tags of its lines.
struct log_since {
    u32 start = log_write_pos;
    char text[4096];
    const char* get() {
        unsigned n = 0;
        bool line_start = true;
        for (u32 i = start; i != log_write_pos && n < sizeof text - 1; ++i) {
            char c = log_ring[i & LOG_RING_MASK];
            if (line_start && c == '<' && u32(i + 2) != log_write_pos &&
                log_ring[(i + 2) & LOG_RING_MASK] == '>') {
                i += 2;
                continue;
            }
            text[n++] = c;
            line_start = c == '\n';
        }
        text[n] = 0;
        return text;
    }
    bool has(const char* what) { return strstr(get(), what) != nullptr; }
};
