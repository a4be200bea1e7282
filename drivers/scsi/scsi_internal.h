// What the mid-layer's files share among themselves and nobody else calls.
#pragma once
#include <tavek/scsi.h>

extern "C" {
// Command road.
extern u32 scsi_serial_counter;
extern u32 scsi_pid_counter;

// Request-queue road.
void scsi_init_cmd_from_req(Scsi_Cmnd* cmd, scsi_request* req);
int scsi_init_cmd_recovery(Scsi_Cmnd* cmd);
Scsi_Cmnd* scsi_end_request_sectors(Scsi_Cmnd* cmd, int uptodate, int sectors, int requeue,
                                    int restart);

// DMA pool.
extern unsigned scsi_dma_sectors;
extern int scsi_need_isa_bounce;
void scsi_dma_exhausted(Scsi_Cmnd* cmd, int index);

// /proc/scsi itself.
int scsi_proc_setup();
void scsi_proc_teardown();

// Scan.
int scan_scsis_single(u32 channel, u32 id, u32 lun, int lun0_level, u32* max_dev_lun,
                      int* sparse_lun, scsi_device** spare, scsi_host* host, u8* buffer);

// Error handler: how often a command the handler sends is resent, and how often the reset
// steps wait for a soft-reset device, before giving up on them.
constexpr int SCSI_EH_RESEND_LIMIT = 3;
constexpr int SCSI_EH_SOFT_RESET_WAITS = 3;
}

// Runs fn on every device of every host.
template <typename F> inline void scsi_for_each_device(F&& fn) {
    for (scsi_host* h = scsi_hostlist; h; h = h->next)
        for (scsi_device* d = h->devices; d;) {
            scsi_device* next = d->next;
            fn(h, d);
            d = next;
        }
}

// Runs fn on every command block of the host's devices.
template <typename F> inline void scsi_for_each_command(scsi_host* host, F&& fn) {
    for (scsi_device* d = host->devices; d; d = d->next)
        for (Scsi_Cmnd* c = d->commands; c; c = c->next) fn(d, c);
}

inline void scsi_restore_issued(Scsi_Cmnd* cmd) {
    for (int i = 0; i < MAX_COMMAND_SIZE; ++i) cmd->cmnd[i] = cmd->saved_cmnd[i];
    cmd->request_buffer = cmd->buffer;
    cmd->request_bufflen = cmd->bufflen;
    cmd->use_sg = cmd->saved_use_sg;
    cmd->cmd_len = cmd->saved_cmd_len;
    cmd->data_direction = cmd->saved_data_direction;
    cmd->underflow = cmd->saved_underflow;
}

inline u8 scsi_opcode_length(const u8* cdb) { return scsi_command_size[cdb[0] >> 5]; }

// Sense in fixed format with a key of interest.
inline int scsi_sense_key(const u8* sense) { return sense[2] & 0x0F; }
