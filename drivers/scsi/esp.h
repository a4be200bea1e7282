// The 53C9x host core: the record each board fills in, its board operations, and the entries
// the board front ends and the mid-layer call.
#pragma once
#include <tavek/scsi.h>
#include <tavek/types.h>

struct exception_frame;
struct esp;

struct esp_dma_ops {
    int (*dma_sent_count)(esp* e, int fifo);
    int (*dma_max_transfer)(esp* e, Scsi_Cmnd* cmd);
    void (*dma_show_state)(esp* e);
    void (*dma_init_read)(esp* e, u32 addr, int length);
    void (*dma_init_write)(esp* e, u32 addr, int length);
    void (*dma_irq_off)(esp* e);
    void (*dma_irq_on)(esp* e);
    int (*dma_irq_pending)(esp* e);
    int (*dma_irq_enabled)(esp* e);
    void (*dma_program)(esp* e, u32 addr, int length, int to_memory);
    // Optional.
    void (*dma_fence)(esp* e);
    void (*dma_flush_fifo)(esp* e);
    void (*dma_forget)(esp* e);
    void (*dma_enter_irq)(esp* e);
    void (*dma_leave_irq)(esp* e);
    void (*board_led_off)(esp* e);
    void (*board_led_on)(esp* e);
    void (*dma_fetch_status)(esp* e, u8* buffer);
    void (*dma_board_reset)(esp* e);
    void (*map_single)(esp* e, Scsi_Cmnd* cmd);
    void (*map_scatter)(esp* e, Scsi_Cmnd* cmd);
    void (*unmap_single)(esp* e, Scsi_Cmnd* cmd);
    void (*unmap_scatter)(esp* e, Scsi_Cmnd* cmd);
    void (*map_next_entry)(esp* e, Scsi_Cmnd* cmd);
};

struct esp_pointers {
    u32 data_ptr, sg_entry, residual, sg_left;
};
// Kept per command, not per target: several LUNs of one target may be disconnected at once.
struct esp_saved_pointers {
    Scsi_Cmnd* cmd;
    esp_pointers p;
};

enum : u8 {
    ESP100 = 0, ESP100A = 1, ESP236 = 2, FAS236 = 3, FAS100A = 4, FAST = 5, FAS366 = 6, FAS216 = 7,
    FSC = 8, FAS_UNKNOWN = 9,
};

struct esp {
    esp* next;
    volatile u8* chip_regs;
    volatile u8* dma_regs;
    scsi_host* host;
    void* board_cookie;
    int unit;
    u8 config1, config2;
    u8 config3[8];
    u8* command_buffer;
    u32 command_buffer_bus;
    u8 slow_command;
    u8* slow_command_ptr;
    u8 slow_command_left;
    u8 ireg, sreg, seqreg;
    u8 premature_intr_workaround;
    u8 last_soff, last_stp, last_cfg3;
    // One per command the host can hold at once (the boards queue 7).
    esp_saved_pointers saved_pointers[8];
    u32 clock_hz;
    u8 ccf;
    u32 clock_cycle_ps, clock_tick, read_assert_delay, selection_timeout;
    u32 default_sync_period, max_period, min_period;
    u8 negotiating;
    u16 targets_present;
    u32 transfer_size;
    u8 command_log[32];
    u8 command_log_next;
    u8 revision;
    unsigned irq;
    int scsi_id;
    u8 scsi_id_mask;
    int differential;
    u32 region_address;
    Scsi_Cmnd* issue_SC;
    Scsi_Cmnd* current_SC;
    Scsi_Cmnd* disconnected_SC;
    u8 msg_out[16], msg_in[16];
    u8 last_msg_out, last_msg_in;
    u8 msg_out_len, msg_in_len, msg_out_count, msg_in_count;
    u8 resetting_bus, pio_commands, register_shift;
    // Bytes put into the FIFO for the last selection: what left the chip is this less what stayed.
    u8 selection_bytes;
    // The command an ABORT message was sent for: a bus reset that has to end it instead ends
    // it as aborted, so the mid-layer counts it as timed out rather than sending it again freely.
    Scsi_Cmnd* aborting;
    esp_dma_ops ops;
};
constexpr int ESP_PRIVATE_SIZE = 592;
static_assert(sizeof(esp) <= ESP_PRIVATE_SIZE);

// Chip registers and commands.
enum : unsigned {
    ESP_TCLOW = 0, ESP_TCMED = 1, ESP_FDATA = 2, ESP_CMD = 3, ESP_STATUS = 4, ESP_BUSID = 4, ESP_INTRPT = 5,
    ESP_TIMEO = 5, ESP_SSTEP = 6, ESP_SPER = 6, ESP_FFLAGS = 7, ESP_SOFF = 7, ESP_CFG1 = 8, ESP_CFACT = 9,
    ESP_TEST = 10, ESP_CFG2 = 11, ESP_CFG3 = 12, ESP_CFG4 = 13, ESP_UID = 14,
};
enum : u8 {
    ESP_CMD_NULL = 0x00, ESP_CMD_FLUSH = 0x01, ESP_CMD_RC = 0x02, ESP_CMD_RS = 0x03, ESP_CMD_SELA = 0x42,
    ESP_CMD_SELAS = 0x43, ESP_CMD_ESEL = 0x44, ESP_CMD_TI = 0x10, ESP_CMD_ICCSEQ = 0x11, ESP_CMD_MOK = 0x12,
    ESP_CMD_SATN = 0x1a, ESP_CMD_DMA = 0x80,
};
enum : u8 {
    ESP_STAT_PMASK = 0x07, ESP_STAT_TDONE = 0x08, ESP_STAT_TCNT = 0x10, ESP_STAT_PERR = 0x20, ESP_STAT_SPAM = 0x40,
    ESP_STAT_INTR = 0x80,
};
enum : u8 { ESP_DOP = 0, ESP_DIP = 1, ESP_CMDP = 2, ESP_STATP = 3, ESP_MOP = 6, ESP_MIP = 7 };
enum : u8 {
    ESP_INTR_S = 0x01, ESP_INTR_SATN = 0x02, ESP_INTR_RSEL = 0x04, ESP_INTR_FDONE = 0x08, ESP_INTR_BSERV = 0x10,
    ESP_INTR_DC = 0x20, ESP_INTR_IC = 0x40, ESP_INTR_SR = 0x80,
};

// Phase codes of a command.
enum : u8 {
    not_issued = 0x00, in_slct_norm = 0x10, in_slct_stop = 0x11, in_slct_msg = 0x12, in_slct_tag = 0x13,
    in_slct_sneg = 0x14, in_datain = 0x20, in_dataout = 0x21, in_data_done = 0x22, in_msgin = 0x23,
    in_msgincont = 0x24, in_msgindone = 0x25, in_msgout = 0x26, in_msgoutdone = 0x27, in_cmdbegin = 0x28,
    in_cmdend = 0x29, in_status = 0x2a, in_freeing = 0x2b, in_the_dark = 0x2c, in_abortone = 0x80,
    in_abortall = 0x81, in_resetdev = 0x82, in_resetbus = 0x83, in_tgterror = 0x84,
};

// What-next codes of the step machine.
enum : int { do_phase_determine = 1, do_reset_bus = 2, do_reset_complete = 3, do_work_bus = 4, do_intr_end = 5 };

// Register access: ordered, one register every (1 << register_shift) bytes.
inline u8 esp_read(esp* e, unsigned reg) {
    u8 v = e->chip_regs[reg << e->register_shift];
    __asm__ volatile("eieio" ::: "memory");
    return v;
}
inline void esp_write(esp* e, unsigned reg, u8 v) {
    e->chip_regs[reg << e->register_shift] = v;
    __asm__ volatile("eieio" ::: "memory");
}

extern "C" {
extern esp* esp_chain;
extern int esp_count, esp_in_use, esp_running;

esp* esp_host_allocate(scsi_host_template* t, void* board_cookie);
void esp_host_unlink(esp* e);
// False when the chip is of a family the core cannot drive: the board then gives the host up.
bool esp_host_initialize(esp* e);
int esp_queue(Scsi_Cmnd* cmd, scsi_done_fn done);
int esp_command(Scsi_Cmnd* cmd);
int esp_abort(Scsi_Cmnd* cmd);
int esp_reset(Scsi_Cmnd* cmd, unsigned flags);
void esp_interrupt(int irq, void* dev_id, exception_frame* regs);
int esp_proc_info(char* buffer, char** start, long offset, int length, int host_no, int write);
void esp_bus_reset_at_boot(esp* e);
}

// Shared by the core's own files.
void esp_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the trace line in progress.
void esp_trace_flush();
void esp_cmd(esp* e, u8 cmd);
void esp_advance_phase(Scsi_Cmnd* cmd, u8 phase);
const char* esp_phase_name(u32 phase);
void esp_exec_cmd(esp* e);
void esp_state_print(esp* e);
void esp_print_regs(u8 ireg, u8 sreg, u8 seqreg);
void esp_unmap_buffers(esp* e, Scsi_Cmnd* cmd);
void esp_pointers_save(esp* e, Scsi_Cmnd* cmd);
void esp_pointers_restore(esp* e, Scsi_Cmnd* cmd);
void esp_command_finish(esp* e, u32 result);
void esp_load_sync(esp* e, Scsi_Cmnd* cmd);
int esp_skip_ahead(esp* e, Scsi_Cmnd* cmd, u8 expected, u8 self);
bool esp_chip_reset(esp* e);
int esp_phase_decide(esp* e);
int esp_work_bus(esp* e);
int esp_phase_step(esp* e, u32 phase);
int esp_bad_state(esp* e);
int esp_selection_done(esp* e);
int esp_reconnect_step(esp* e);
int esp_bus_free_step(esp* e);
int esp_reset_bus(esp* e);
int esp_bus_reset_finish(esp* e);
int esp_msgin_step(esp* e);
int esp_msgin_more_step(esp* e);
int esp_msgin_done_step(esp* e);
int esp_msgout_step(esp* e);
int esp_msgout_done_step(esp* e);
inline Scsi_Cmnd* esp_link(Scsi_Cmnd* c) { return static_cast<Scsi_Cmnd*>(c->host_private); }
inline esp* esp_of(scsi_host* h) { return reinterpret_cast<esp*>(h->private_data); }
void esp_queue_tail(Scsi_Cmnd** q, Scsi_Cmnd* c);
void esp_queue_head(Scsi_Cmnd** q, Scsi_Cmnd* c);
Scsi_Cmnd* esp_queue_pop(Scsi_Cmnd** q);
// Bounded wait for the chip's interrupt bit: false when it never came.
bool esp_wait_intr(esp* e, unsigned long reads);
