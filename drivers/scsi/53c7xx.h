// The 53c7xx driver: an NCR 53C710 runs the SCRIPTS program of 53c7xx.scr out of host memory
// and interrupts only for what the program cannot handle. One host record per chip, in a
// cache-inhibited two-page block with the host's bound copy of the program, the probe's
// command record and the schedule; command records live in cache-inhibited pages too, so
// neither the chip nor the processor needs cache maintenance for them.
#pragma once
#include <tavek/scsi.h>
#include <tavek/types.h>

struct NCR53c7x0_cmd;

// One per target: what the program selects it with and the fragment that sets the chip's
// transfer registers when the target reselects.
struct ncr_sync_entry {
    u32 select_indirect;
    u32 sscf_710;        // clock-factor word
    u32 script[8];
    u8 sxfer_sanity, scntl3_sanity;
    u8 pad[6];
};
static_assert(sizeof(ncr_sync_entry) == 48);

struct NCR53c7x0_host {
    int size;
    int board, chip;
    u32* dsp;
    unsigned dsp_changed : 1;
    unsigned dstat_valid : 1;
    u8 dstat;
    void (*init_fixup)(scsi_host* host);
    void (*dsa_fixup)(NCR53c7x0_cmd* cmd);
    void (*soft_reset)(scsi_host* host);
    int (*run_tests)(scsi_host* host);
    int (*dstat_sir_intr)(scsi_host* host, NCR53c7x0_cmd* cmd);
    void (*init_save_regs)(scsi_host* host);
    int dsa_len;
    int dsa_start, dsa_end, dsa_next, dsa_cmnd, dsa_select, dsa_msgout, dsa_cmdout, dsa_dataout, dsa_datain,
        dsa_msgin, dsa_msgout_other, dsa_status, dsa_jump_dest;
    // Program entry offsets (bytes into `script`).
    int E_dsa_code_begin, E_dsa_code_end, E_select, E_select_msgout, E_cmdout_start, E_command, E_data_transfer,
        E_dataout_dispatch, E_datain_dispatch, E_other_out, E_other_in, E_other_transfer, E_msg_in_restart,
        E_msg_in, E_reject_message, E_accept_message, E_respond_message, E_command_complete, E_wait_reselect,
        E_test_1, E_test_2, E_debug_break, E_target_abort, E_initiator_abort, E_return_jump;
    u64 options;
    volatile int test_completed;
    int test_running;
    u32 test_source;
    volatile u32 test_dest;
    volatile int state;
    int dmode, istat;
    int scsi_clock;
    int resets;
    u8 saved_dmode, saved_ctest7, saved_dcntl, saved_scntl3;
    u8 debug_lun_limit[16];
    int debug_count_limit;
    volatile unsigned idle : 1;
    ncr_sync_entry sync[16];
    Scsi_Cmnd* issue_queue;
    NCR53c7x0_cmd* running_list;
    NCR53c7x0_cmd* curr;
    NCR53c7x0_cmd* free;
    int max_cmd_size, num_cmds, extra_allocate;
    u8 cmd_allocated[16];
    u8 busy[16][8];
    u32* schedule;
    u8 msg_buf[16];
    u16 initiate_sdtr, talked_to;
    // Words the program itself reads and writes.
    u32 addr_reconnect_dsa_head;
    u32 reconnect_dsa_head;
    u32 reselected_identify;
    u32 NCR53c7xx_zero;
    u32 NCR53c7xx_sink;
    u32 NOP_insn;
    u8 NCR53c7xx_msg_reject;
    u8 NCR53c7xx_msg_abort;
    u8 NCR53c7xx_msg_nop;
    u32 saved2_dsa;
    int script_count;
    u32 script[];
};
// The part of the block before the program copy (the sizing of attach counts this much).
constexpr int ncr_host_record_size = 1512;
static_assert(sizeof(NCR53c7x0_host) <= ncr_host_record_size);

struct NCR53c7x0_cmd {
    void* real;
    void (*free)(void* real, int size);
    Scsi_Cmnd* cmd;
    int size;
    int flags;
    u8 cmnd[12];
    volatile u32 result;
    struct {
        u8 buf[256];
        u32 addr;
        u32 len;
    } bounce;
    u32* data_transfer_start;
    u32* data_transfer_end;
    NCR53c7x0_cmd* next;
    u32 residual[6];
    u32 saved_residual[6];
    u32 saved_data_pointer;
    u32 dsa_next_addr;
    u32 dsa_addr;
    u8 select[8];   // IDENTIFY and up to five message bytes
    u32 pad;
    u32 dsa[];
};
static_assert(sizeof(NCR53c7x0_cmd) == 384);

// Command-record flags.
// ABORTING: the time-out's abort sent this connected command's target an ABORT message.
enum : int { CMD_FLAG_SDTR = 0x1, CMD_FLAG_DID_SDTR = 0x4, CMD_FLAG_ABORTING = 0x8 };
// Host states.
enum : int { STATE_HALTED = 0, STATE_RUNNING = 2, STATE_DISABLED = 5 };

// Option bits (the 64-bit word of the host record).
constexpr u64 OPTION_PARITY = 0x1, OPTION_DEBUG_INTR = 0x20, OPTION_DEBUG_INIT_ONLY = 0x40,
              OPTION_DEBUG_READ_ONLY = 0x80, OPTION_DEBUG_TRACE = 0x100, OPTION_DEBUG_SINGLE = 0x200,
              OPTION_SYNCHRONOUS = 0x400, OPTION_MEMORY_MAPPED = 0x800, OPTION_IO_MAPPED = 0x1000,
              OPTION_DEBUG_PROBE_ONLY = 0x2000, OPTION_DEBUG_TESTS_ONLY = 0x4000, OPTION_DEBUG_TEST0 = 0x10000,
              OPTION_DEBUG_TEST1 = 0x20000, OPTION_DEBUG_TARGET_LIMIT = 0x80000, OPTION_DEBUG_NCOMMANDS_LIMIT = 0x100000,
              OPTION_DEBUG_SCRIPT = 0x400000, OPTION_DEBUG_DSA = 0x800000, OPTION_DEBUG_SDTR = 0x2000000,
              OPTION_DISCONNECT = 0x8000000, OPTION_DEBUG_DISCONNECT = 0x10000000, OPTION_ALWAYS_SYNCHRONOUS = 0x20000000,
              OPTION_DEBUG_QUEUES = 0x80000000, OPTION_DEBUG_ALLOCATION = 1ull << 32,
              OPTION_DEBUG_SYNCHRONOUS = 1ull << 33, OPTION_NO_ASYNC = 1ull << 34, OPTION_NO_PRINT_RACE = 1ull << 35,
              OPTION_INTFLY = 0x10;

// The 53C710's registers by their own numbers; the driver reaches register r at base + (r ^ 3).
enum : unsigned {
    SCNTL0_REG = 0x00, SCNTL1_REG = 0x01, SDID_REG = 0x02, SIEN_REG = 0x03, SCID_REG = 0x04, SXFER_REG = 0x05,
    SOCL_REG = 0x07, SFBR_REG = 0x08, SBCL_REG = 0x0b, DSTAT_REG = 0x0c, SSTAT0_REG = 0x0d, SSTAT1_REG = 0x0e,
    SSTAT2_REG = 0x0f, DSA_REG = 0x10, CTEST0_REG = 0x14, CTEST7_REG = 0x1b, TEMP_REG = 0x1c, DFIFO_REG = 0x20,
    ISTAT_REG = 0x21, CTEST8_REG = 0x22, LCRC_REG = 0x23, DBC_REG = 0x24, DNAD_REG = 0x28, DSP_REG = 0x2c,
    DSPS_REG = 0x30, SCRATCH_REG = 0x34, DMODE_REG = 0x38, DIEN_REG = 0x39, DCNTL_REG = 0x3b,
};

// Register access (53c7xx_access.cpp).
u8 ncr_read8(scsi_host* host, unsigned reg);
void ncr_write8(scsi_host* host, unsigned reg, u8 value);
u32 ncr_read32(scsi_host* host, unsigned reg);
void ncr_write32(scsi_host* host, unsigned reg, u32 value);
inline NCR53c7x0_host* ncr_hostdata(scsi_host* host) {
    return *reinterpret_cast<NCR53c7x0_host**>(host->private_data);
}
// Physical address of a host-side object the chip reaches.
u32 ncr_phys(const volatile void* p);
void* ncr_virt(u32 phys);

extern "C" {
// Attach and set-up (53c7xx_attach.cpp).
int ncr53c7xx_attach(scsi_host_template* tpnt, int board, int chip, unsigned long base, int io_port, int irq,
                     int dma, long long options, int clock);
int ncr53c7xx_setup_host(scsi_host* host);
void ncr53c7xx_reset_state(scsi_host* host);
void ncr53c7xx_soft_reset(scsi_host* host);
int ncr53c7xx_self_test(scsi_host* host);
NCR53c7x0_cmd* allocate_cmd(Scsi_Cmnd* cmd);
int ncr53c7xx_clock_factor(int clock);
int ncr53c7xx_find_option(const char* keyword, long* value);
void ncr53c7xx_parse_options(const char* text);

// Program binding (53c7xx_bind.cpp).
void ncr53c7xx_bind_script(scsi_host* host);
void ncr53c7xx_bind_dsa(NCR53c7x0_cmd* cmd);

// Command path (53c7xx_queue.cpp).
int ncr53c7xx_queuecommand(Scsi_Cmnd* cmd, scsi_done_fn done);
NCR53c7x0_cmd* ncr53c7xx_build_cmd(Scsi_Cmnd* cmd);
void ncr53c7xx_run_issue_queue();
void ncr53c7xx_complete_intfly(scsi_host* host);
void ncr53c7xx_finish_abnormal(NCR53c7x0_cmd* cmd, u32 result);

// Interrupts and negotiation (53c7xx_intr.cpp, 53c7xx_sync.cpp).
void ncr53c7xx_intr(int irq, void* dev_id, exception_frame* regs);
void ncr53c7xx_scsi_intr(scsi_host* host, NCR53c7x0_cmd* cmd);
void ncr53c7xx_dma_intr(scsi_host* host, NCR53c7x0_cmd* cmd);
int ncr53c7xx_dstat_sir_intr(scsi_host* host, NCR53c7x0_cmd* cmd);
void ncr53c7xx_phase_mismatch(scsi_host* host, NCR53c7x0_cmd* cmd);
int ncr53c7xx_fifo_count(scsi_host* host);
void ncr53c7xx_set_sync(scsi_host* host, int target, int sxfer, int scntl3, int now);
void ncr53c7xx_set_async(scsi_host* host, int target);
void ncr53c7xx_set_sync_from_sdtr(scsi_host* host, int target, u8* msg);
void ncr53c7xx_print_sync(const char* prefix, const u8* msg);

// Recovery and dumps (53c7xx_recovery.cpp).
int ncr53c7xx_abort(Scsi_Cmnd* cmd);
int ncr53c7xx_reset(Scsi_Cmnd* cmd, unsigned flags);
void ncr53c7xx_halt(scsi_host* host);
void ncr53c7xx_bus_reset(scsi_host* host);
void ncr53c7xx_hard_reset(scsi_host* host);
void ncr53c7xx_disable(scsi_host* host);
void ncr53c7xx_fatal(scsi_host* host);
void abort_connected(scsi_host* host);
Scsi_Cmnd* ncr53c7xx_collect_outstanding(scsi_host* host, int free, int issue);
void ncr53c7xx_print_lots(scsi_host* host);
void ncr53c7xx_print_queues(scsi_host* host);
void ncr53c7xx_print_dsa(scsi_host* host, u32* dsa, const char* prefix);
void ncr53c7xx_print_progress(Scsi_Cmnd* cmd);
int ncr53c7xx_print_insn(scsi_host* host, const u32* insn, const char* prefix, int print);
int ncr53c7xx_check_address(unsigned long address, int size);
}

// Shared by the driver's files.
extern scsi_host* ncr53c7xx_first_host;
extern scsi_host_template* ncr53c7xx_the_template;
// The command's data-transfer code lies in the record's DSA area past its fields.
inline u32* ncr_dsa_base(NCR53c7x0_cmd* c, NCR53c7x0_host* h) { return c->dsa - h->dsa_start / 4; }
inline u32* ncr_dsa_word(NCR53c7x0_cmd* c, NCR53c7x0_host* h, int offset) { return ncr_dsa_base(c, h) + offset / 4; }
// Physical address of the chip's registers.
unsigned long iopa_or_phys(scsi_host* host);
