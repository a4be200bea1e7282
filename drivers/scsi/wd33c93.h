// The WD33C93 core: what the Amiga board front ends hand it and call.
#pragma once
#include <tavek/scsi.h>
#include <tavek/types.h>

struct wd33c93_regs {
    volatile u8* sasr;
    volatile u8* scmd;
};

using wd33c93_dma_setup_fn = int (*)(Scsi_Cmnd* cmd, int dir_in);
using wd33c93_dma_stop_fn = void (*)(scsi_host* host, Scsi_Cmnd* cmd, int copy_back);

enum : u8 { WD_CLOCK_8_10 = 0x00, WD_CLOCK_12_15 = 0x40, WD_CLOCK_16_20 = 0x80 };
enum : u8 { C_WD33C93 = 0, C_WD33C93A = 1, C_WD33C93B = 2, C_UNKNOWN_CHIP = 100 };
enum : u8 { WD_S_UNCONNECTED = 0, WD_S_SELECTING = 1, WD_S_RUNNING_LEVEL2 = 2, WD_S_CONNECTED = 3,
            WD_S_PRE_TMP_DISC = 4, WD_S_PRE_CMP_DISC = 5 };
enum : u8 { WD_DIS_NEVER = 0, WD_DIS_ADAPTIVE = 1, WD_DIS_ALWAYS = 2 };
enum : u8 { WD_SS_UNSET = 0, WD_SS_FIRST = 1, WD_SS_WAITING = 2, WD_SS_SET = 3 };
constexpr int WD_PRIVATE_SIZE = 228;

struct WD33C93_hostdata {
    scsi_host* next;
    wd33c93_regs regp;
    u8 clock_freq;
    u8 chip;
    u8 microcode;
    u8 dma_buffer_pool;   // 1: the bounce buffer came from the SCSI DMA pool, 0: chip memory
    int dma_dir;
    wd33c93_dma_setup_fn dma_setup;
    wd33c93_dma_stop_fn dma_stop;
    u32 dma_xfer_mask;
    u8* dma_bounce_buffer;
    u32 dma_bounce_len;
    u8 busy[8];
    Scsi_Cmnd* input_Q;
    Scsi_Cmnd* selecting;
    Scsi_Cmnd* connected;
    Scsi_Cmnd* disconnected_Q;
    u8 state;
    u8 dma;
    u8 level2;
    u8 disconnect;
    u8 args;
    u8 incoming_ptr;
    u8 outgoing_len;
    u8 no_dma;
    u8 incoming_msg[8];
    u8 outgoing_msg[8];
    int default_sx_per;
    u8 sync_xfer[8];
    u8 sync_stat[8];
    u8 no_sync;
    u8 proc;
    u32 cmd_cnt[8];
    u32 int_cnt;
    u32 pio_cnt;
    u32 dma_cnt;
    u32 disc_allowed_cnt[8];
    u32 disc_done_cnt[8];
};
static_assert(sizeof(WD33C93_hostdata) <= WD_PRIVATE_SIZE);

inline WD33C93_hostdata* wd33c93_data(scsi_host* h) { return reinterpret_cast<WD33C93_hostdata*>(h->private_data); }

// The current data piece of a command, as the core and the DMA routines share it.
inline u8* wd_ptr(Scsi_Cmnd* cmd) { return reinterpret_cast<u8*>(uintptr_t(cmd->scratch.data_ptr)); }
inline scsi_sg* wd_sg(Scsi_Cmnd* cmd) { return reinterpret_cast<scsi_sg*>(uintptr_t(cmd->scratch.sg_entry)); }

extern "C" {
void wd33c93_host_init(scsi_host* host, wd33c93_regs regs, wd33c93_dma_setup_fn setup, wd33c93_dma_stop_fn stop,
                       u8 clock_freq);
int wd33c93_queuecommand(Scsi_Cmnd* cmd, scsi_done_fn done);
int wd33c93_abort(Scsi_Cmnd* cmd);
int wd33c93_reset(Scsi_Cmnd* cmd, unsigned flags);
int wd33c93_proc_info(char* buffer, char** start, long offset, int length, int host_no, int write);
void wd33c93_release();
// A host set up but not kept (its interrupt could not be had): out of the core's list.
void wd33c93_forget(scsi_host* host);
void wd33c93_interrupt(scsi_host* host);
int wd33c93_parse_options(char* text);
// The chip's transfer count: what a data phase left unmoved.
u32 wd33c93_transfer_count(scsi_host* host);
}
