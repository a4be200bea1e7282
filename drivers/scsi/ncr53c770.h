// The ncr53c770 driver: the CyberStorm PPC's NCR 53C770 runs the two SCRIPTS areas of
// ncr53c770.scr (SCRIPT from its on-chip RAM, SCRIPTH from uncached host memory) and shares
// the NCB, TCBs, LCBs and CCBs with the host. Every record the chip reads or writes comes
// from the device's pool of uncached clusters.
#pragma once
#include <tavek/scsi.h>
#include <tavek/timer.h>
#include <tavek/types.h>
#include <amiga/amigahw.h>
#include "ncr53c770_scripts.h"

inline void ncr_mb() { io_sync(); }

namespace ncs = ncr53c770_scripts;

// The chip's registers by their 53C8xx numbers; the board swaps the byte lanes of every word.
enum : unsigned {
    NR_SCNTL0 = 0x00, NR_SCNTL1 = 0x01, NR_SCNTL2 = 0x02, NR_SCNTL3 = 0x03, NR_SCID = 0x04, NR_SXFER = 0x05,
    NR_SDID = 0x06, NR_GPREG = 0x07, NR_SFBR = 0x08, NR_SOCL = 0x09, NR_SSID = 0x0a, NR_SBCL = 0x0b,
    NR_DSTAT = 0x0c, NR_SSTAT0 = 0x0d, NR_SSTAT1 = 0x0e, NR_SSTAT2 = 0x0f, NR_DSA = 0x10, NR_ISTAT = 0x14,
    NR_CTEST2 = 0x1a, NR_CTEST3 = 0x1b, NR_TEMP = 0x1c, NR_DFIFO = 0x20, NR_CTEST4 = 0x21, NR_CTEST5 = 0x22,
    NR_DBC = 0x24, NR_DNAD = 0x28, NR_DSP = 0x2c, NR_DSPS = 0x30, NR_SCRATCHA = 0x34, NR_SCRATCHA0 = 0x34,
    NR_SCRATCHA1 = 0x35, NR_DMODE = 0x38, NR_DIEN = 0x39, NR_DCNTL = 0x3b, NR_SIEN = 0x40, NR_SIST = 0x42,
    NR_GPCNTL = 0x47, NR_STIME0 = 0x48, NR_RESPID = 0x4a, NR_STEST0 = 0x4c, NR_STEST1 = 0x4d, NR_STEST2 = 0x4e,
    NR_STEST3 = 0x4f, NR_STEST4 = 0x52, NR_SBDL = 0x58,
};
enum : u8 { ISTAT_ABRT = 0x80, ISTAT_SRST = 0x40, ISTAT_SIGP = 0x20, ISTAT_INTF = 0x04, ISTAT_SIP = 0x02, ISTAT_DIP = 0x01 };

// Feature bits of the chip entry.
enum : u32 {
    FE_LED0 = 0x1, FE_WIDE = 0x2, FE_ULTRA = 0x4, FE_ULTRA2 = 0x8, FE_DBLR = 0x10, FE_QUAD = 0x20,
    FE_RAM = 0x4000, FE_SPECIAL = 0x7fc0, FE_LEDC = 0x100000, FE_DIFF = 0x200000, FE_ULTRA3 = 0x400000,
};
// Host status codes of a CCB.
enum : u8 {
    HS_IDLE = 0, HS_BUSY = 1, HS_NEGOTIATE = 2, HS_DISCONNECT = 3, HS_DONEMASK = 0x80, HS_COMPLETE = 0x84,
    HS_SEL_TIMEOUT = 0x85, HS_RESET = 0x86, HS_ABORTED = 0x87, HS_TIMEOUT = 0x88, HS_FAIL = 0x89,
    HS_UNEXPECTED = 0x8a, HS_SKIPMASK = 0x20,
};
enum : u8 { S_GOOD = 0x00, S_CHECK_COND = 0x02, S_COND_MET = 0x04, S_BUSY = 0x08, S_CONFLICT = 0x18,
            S_TERMINATED = 0x20, S_QUEUE_FULL = 0x28, S_ILLEGAL = 0xff };
enum : u8 { NS_SYNC = 1, NS_WIDE = 2 };
constexpr u32 CCB_MAGIC = 0xf2691ad2;
constexpr u8 NO_TAG = 255;
constexpr int MAX_TAGS = 4, MAX_SCATTER = 127, MAX_TARGET = 16, MAX_LUN = 8;
constexpr u32 DONE_EMPTY = 0xffffffff;
// Sendings of a command answered BUSY or QUEUE FULL while nothing else of its LUN was
// outstanding, and the ticks between them.
constexpr int MAX_REQUEUE_TRIES = 8, REQUEUE_DELAY = 5;

// Relocation classes of SCRIPTS address words.
constexpr u32 RELOC_NCB = 0x40000000, RELOC_SCRIPT = 0x50000000, RELOC_REGS = 0x60000000, RELOC_SCRIPTH = 0x80000000;

struct ncr_tblmove { u32 size, addr; };

struct ncr_ccb;
struct ncr_lcb;

// A CCB queue link (free, busy, waiting).
struct ncr_qlink { ncr_qlink *next, *prev; };

// One per target, shared part inside the NCB (the SCRIPTS code the reselection runs).
struct ncr_tcb_shared {
    u32 jump_tcb[2];     // JUMP IF NOT 0x80 + target, next TCB
    u32 getscr[6];       // COPY 1 sval -> SXFER, COPY 1 wval -> SCNTL3
    u32 call_lun[2];     // CALL resel_lun
    u32 jump_lcb[4][2];  // heads by lun & 3
    u8 wval, pad0, sval, pad1;
    u32 pad2;
};
static_assert(sizeof(ncr_tcb_shared) == ncs::TCB_size);

// The host's part of a target.
struct ncr_tcb {
    ncr_lcb* lp[MAX_LUN];
    ncr_ccb* nego_cp;
    u32 transfers, bytes;
    u8 sval, wval;
    u16 period;
    u8 minsync, maxoffs;
    u8 widedone;
    u8 quirks;
    u8 usrsync, usrwide, usrtags, usrflag;
    u8 inq_done, inq_byte7;
};
enum : u8 { UF_TRACE = 1, UF_NODISC = 2, UF_NOSCAN = 4 };

struct ncr_ncb {
    // Shared with SCRIPTS; offsets fixed by the program.
    u32 cp;
    u32 cache;
    u32 scratch;
    u32 lastmsg;
    u8 msgout[8];
    u8 msgin[8];
    u32 jump_tcb[5][2];
    u32 ccb_done[ncs::DONE_ENTRIES];
    u32 sink;
    u8 msgbytes[4];
    ncr_tcb_shared tcb_code[MAX_TARGET];
    // The host's part.
    ncr_tcb target[MAX_TARGET];
    scsi_host* host;
    void* device;
    int unit;
    char chip_name[8];
    char inst_name[16];
    u16 device_id;
    u8 revision_id;
    u32 features;
    unsigned long reg;         // register window, virtual
    unsigned long paddr;       // register window, physical
    unsigned long paddr2;      // on-chip RAM, physical (0: none)
    u32* script0;              // SCRIPT's pool block
    u32* scripth0;             // SCRIPTH's pool block
    u32 p_script, p_scripth, p_ncb;
    u8 sv_scntl0, sv_scntl3, sv_dmode, sv_dcntl, sv_ctest3, sv_ctest4, sv_ctest5, sv_gpcntl, sv_stest2, sv_stest4;
    u8 rv_scntl0, rv_scntl3, rv_dmode, rv_dcntl, rv_ctest3, rv_ctest4, rv_ctest5, rv_stest2;
    u8 myaddr, maxwide, minsync, maxsync, maxoffs, multiplier, clock_divn, maxburst, scsi_mode, verbose;
    u32 clock_khz;
    ncr_ccb* ccb;              // the default CCB, head of the list of all CCBs
    int actccbs;
    int queuedccbs, queuedepth;
    unsigned squeueput;
    unsigned ccb_done_ic;
    u8 disc, order, release_stage, irq_hooked;
    unsigned long settle_time, lasttime, regtime;
    u8 regdump[100];
    u8 regdump_dstat;
    u16 regdump_sist;
    struct { u8 cmd; u16 target; u32 data; } user;
    Scsi_Cmnd* done_list;      // finished, waiting for their done call
    Scsi_Cmnd* waiting_list;   // not yet queued
    kernel_timer timer;
    bool irq_requested, region_claimed;
};
static_assert(__builtin_offsetof(ncr_ncb, msgout) == ncs::NCB_msgout);
static_assert(__builtin_offsetof(ncr_ncb, jump_tcb) == ncs::NCB_jump_tcb);
static_assert(__builtin_offsetof(ncr_ncb, ccb_done) == ncs::NCB_ccb_done);
static_assert(__builtin_offsetof(ncr_ncb, msgbytes) == ncs::NCB_msgbytes);
static_assert(__builtin_offsetof(ncr_ncb, tcb_code) == ncs::NCB_tcb);
static_assert(__builtin_offsetof(ncr_ncb, target) == ncs::NCB_shared_size);

struct ncr_lcb {
    // Shared with SCRIPTS.
    u32 jump_lcb[2];    // JUMP IF NOT 0x80 + lun, next LCB
    u32 load_jump[3];   // COPY 4 jump table address -> SCRATCHA
    u32 jump_resel[2];  // JUMP resel_tagged / resel_untagged
    u32 jump_ccb_0;     // the untagged word
    u32 p_jump_ccb;     // bus address of the untagged word or of the JUMP_CCB table
    // The host's part.
    u32* jump_ccb;
    ncr_qlink free_ccbq, busy_ccbq, wait_ccbq;
    u8 actccbs, busyccbs, queuedccbs, queuedepth;
    u8 maxnxs;
    u8 ia_tag, if_tag;
    u8 cb_tags[MAX_TAGS];
    u8 usetags, maxtags, numtags;
    u8 inq_byte7;
    u16 num_good;
    u32 tags_umap, tags_smap;
    unsigned long tags_stime;
    ncr_ccb* held_ccb;
};
static_assert(__builtin_offsetof(ncr_lcb, jump_ccb_0) == ncs::LCB_untagged);
static_assert(__builtin_offsetof(ncr_lcb, p_jump_ccb) == ncs::LCB_jump_table);
static_assert(sizeof(ncr_lcb) <= 108);

struct ncr_ccb {
    // Shared with SCRIPTS.
    u8 status[4];   // parity count, extended error, host status, SCSI status (scratch A3..A0)
    u32 savep, lastp, goalp, lastp2, goalp2;
    u32 nego_status;
    u32 select;     // SCNTL3 << 24 | id << 16 | SXFER << 8
    ncr_tblmove smsg, cmd, sense, status_in;
    ncr_tblmove data[MAX_SCATTER];
    u32 start[5];   // COPY 4 self -> DSA, JUMP start target
    u32 restart[5]; // COPY 4 self -> DSA, JUMP restart target
    u32 self;
    u8 status_byte[4];
    u32 patch[8];   // two phase-mismatch patch areas
    // The host's part.
    u8 scsi_smsg[8];
    u8 cdb_buf[16];
    u8 sense_buf[64];
    Scsi_Cmnd* cmd_ptr;
    ncr_ccb* link_ccb;
    ncr_qlink link_ccbq;
    u32 p_ccb;
    u32 data_len;
    u32 magic;
    u8 tag, target, lun, queued;
    u8 auto_sense;
    u8 nego;
    // BUSY or QUEUE FULL: the CCB waits, off the start queue, for the next completion on its
    // LUN or the next timer tick; tries made with nothing else outstanding are counted.
    u8 parked;
    u8 requeue_tries;
};
static_assert(__builtin_offsetof(ncr_ccb, select) == ncs::CCB_select);
static_assert(__builtin_offsetof(ncr_ccb, data) == ncs::CCB_data);
static_assert(__builtin_offsetof(ncr_ccb, start) == ncs::CCB_start);
static_assert(__builtin_offsetof(ncr_ccb, restart) == ncs::CCB_restart);
static_assert(__builtin_offsetof(ncr_ccb, self) == ncs::CCB_self);
static_assert(__builtin_offsetof(ncr_ccb, patch) == ncs::CCB_patch);
static_assert(__builtin_offsetof(ncr_ccb, scsi_smsg) == ncs::CCB_shared_size);
static_assert(sizeof(ncr_ccb) <= 1296);

inline u8 ccb_host_status(const ncr_ccb* cp) { return cp->status[2]; }
inline u8 ccb_scsi_status(const ncr_ccb* cp) { return cp->status[3]; }

// The device record of a board found.
struct ncr_chip_entry {
    u16 device_id, revision_id;
    const char* name;
    u8 burst_max, offset_max, nr_divisor;
    u32 features;
};
struct ncr_device {
    ncr_chip_entry chip;
    unsigned long base_2;      // on-chip RAM, physical
    unsigned long base;        // register base, physical
    unsigned long base_c;      // the address the registers are mapped through
    unsigned long io_port;
    int irq;
    u8 host_id;
    bool attach_done;
};

// The driver settings.
// The driver settings, each named by its key.
struct ncr_settings {
    bool mpar, spar, disc, specf, fsn, revprob, pcifix;
    u8 verb;
    u8 tags;
    u16 sync;
    u16 debug;
    u8 burst, led, wide, settle, diff, irqm, bus_check;
};
extern const ncr_settings ncr_driver_setup;
extern u32 ncr_debug;
extern scsi_host* ncr_first_host;
extern scsi_host_template* ncr_first_template;
extern const u32 div_10M[7];

inline ncr_ncb* ncr_host_ncb(scsi_host* host) { return *reinterpret_cast<ncr_ncb**>(host->private_data); }

// Register access (lanes swapped; each access followed by eieio).
u8 INB(ncr_ncb* np, unsigned r);
void OUTB(ncr_ncb* np, unsigned r, u8 v);
u16 INW(ncr_ncb* np, unsigned r);
void OUTW(ncr_ncb* np, unsigned r, u16 v);
u32 INL(ncr_ncb* np, unsigned r);
void OUTL(ncr_ncb* np, unsigned r, u32 v);
inline void OUTONB(ncr_ncb* np, unsigned r, u8 m) { OUTB(np, r, u8(INB(np, r) | m)); }
inline void OUTOFFB(ncr_ncb* np, unsigned r, u8 m) { OUTB(np, r, u8(INB(np, r) & ~m)); }

// Pools and data mapping.
struct ncr_mpool;
extern ncr_mpool ncr_mp0;
extern ncr_mpool* ncr_pool_list;
void* ncr_pool_get_block(ncr_mpool* mp, int size, const char* name, int flags);
void ncr_pool_put_block(ncr_mpool* mp, void* block, int size, const char* name);
void* ncr_pool_get_zeroed(ncr_mpool* mp, int size, const char* name, int flags);
void* ncr_dma_zalloc(void* device, int size, const char* name);
void ncr_dma_release(void* device, void* block, int size, const char* name);
int ncr_pool_clusters(void* device);
void ncr_cache_by_direction(unsigned long address, unsigned long length, int direction);
u32 ncr_data_map_single(void* device, Scsi_Cmnd* cmd);
int ncr_data_map_list(void* device, Scsi_Cmnd* cmd);
void ncr_data_unmap(void* device, Scsi_Cmnd* cmd);
void ncr_data_resync(void* device, Scsi_Cmnd* cmd);
u32 vtobus(const volatile void* p);

// SCRIPTS, control blocks (ncr53c770_scripts.cpp).
void ncr_scripts_generate(u32* script, u32* scripth);
int ncr_script_copy_and_bind(ncr_ncb* np, const u32* src, u32* dst, int len);
u32 ncr_script_bus(ncr_ncb* np, u32 entry);
u32 ncr_scripth_bus(ncr_ncb* np, u32 entry);
void ncr_resel_heads_init(ncr_ncb* np);
void ncr_led_patch(ncr_ncb* np);
void ncr_tcb_prepare(ncr_ncb* np, int target);
ncr_lcb* ncr_lcb_create(ncr_ncb* np, int target, int lun);
void ncr_ccb_prepare(ncr_ncb* np, ncr_ccb* cp);
ncr_ccb* ncr_ccb_create(ncr_ncb* np, int target, int lun);
void ncr_lcb_apply_inquiry(ncr_ncb* np, int target, int lun, const u8* data);
int ncr_quirk_lookup(const u8* inquiry);
void ncr_start_queue_put(ncr_ncb* np, ncr_ccb* cp);

// Queueing, completion, recovery (ncr53c770_queue.cpp, ncr53c770_recovery.cpp).
extern "C" {
int ncr53c770_queuecommand(Scsi_Cmnd* cmd, scsi_done_fn done);
int ncr53c770_abort(Scsi_Cmnd* cmd);
int ncr53c770_reset(Scsi_Cmnd* cmd, unsigned flags);
int ncr53c770_proc_info(char* buffer, char** start, long offset, int length, int host_no, int write);
}
void ncr53c770_intr(int irq, void* dev_id, struct exception_frame* regs);
void ncr53c770_timeout(unsigned long data);
void ncr_set_queue_depths(scsi_host* host, scsi_device* devlist);
int ncr_command_start(ncr_ncb* np, Scsi_Cmnd* cmd);
ncr_ccb* ncr_ccb_take(ncr_ncb* np, int target, int lun);
void ncr_ccb_give_back(ncr_ncb* np, ncr_ccb* cp);
ncr_ccb* ncr_ccb_of_cmd(ncr_ncb* np, Scsi_Cmnd* cmd);
void ncr_lun_start_waiting(ncr_ncb* np, ncr_lcb* lp, int n);
int ncr_data_table_fill(ncr_ncb* np, ncr_ccb* cp, Scsi_Cmnd* cmd);
void ncr_data_pointers(ncr_ncb* np, bool in, int segments, u32* goal, u32* last);
void ncr_lun_tags_update(ncr_ncb* np, int target, int lun);
void ncr_ccb_finish(ncr_ncb* np, ncr_ccb* cp);
void ncr_ccb_requeue_skipped(ncr_ncb* np, ncr_ccb* cp);
void ncr_ccb_requeue_parked(ncr_ncb* np, ncr_ccb* cp);
void ncr_done_queue_drain(ncr_ncb* np);
void ncr_finish_all_busy(ncr_ncb* np, u8 code);
void ncr_waiting_put(ncr_ncb* np, Scsi_Cmnd* cmd);
bool ncr_waiting_remove(ncr_ncb* np, Scsi_Cmnd* cmd);
void ncr_waiting_process(ncr_ncb* np, u32 reason);
void ncr_done_list_put(ncr_ncb* np, Scsi_Cmnd* cmd);
void ncr_done_list_run(Scsi_Cmnd* list);
void ncr_periodic_work(ncr_ncb* np);
int ncr_bus_reset_now(ncr_ncb* np, int enab_int, int settle);
void ncr_bus_reset_request(ncr_ncb* np);
int ncr_host_reset_work(ncr_ncb* np, Scsi_Cmnd* cmd, bool sync_reset);
int ncr_abort_work(ncr_ncb* np, Scsi_Cmnd* cmd);
int ncr_user_command_parse(ncr_ncb* np, const char* text, int length);
void ncr_user_command_apply(ncr_ncb* np);
ncr_ccb* ncr_ccb_from_dsa(ncr_ncb* np, u32 dsa);
ncr_lcb* ncr_lun_of(ncr_ncb* np, const ncr_ccb* cp);

// Interrupts and negotiation (ncr53c770_intr.cpp, ncr53c770_nego.cpp).
void ncr_interrupt_service(ncr_ncb* np);
void ncr_select_timeout_intr(ncr_ncb* np);
int ncr_bus_mode_intr(ncr_ncb* np);
int ncr_parity_intr(ncr_ncb* np);
void ncr_phase_mismatch_intr(ncr_ncb* np);
void ncr_script_intr(ncr_ncb* np);
void ncr_ccb_redo(ncr_ncb* np, ncr_ccb* cp, u8 s);
void ncr_report_chip_error(ncr_ncb* np, u8 dstat, u16 sist);
void ncr_sync_limits_reset(ncr_ncb* np, int target);
int ncr_nego_message_build(ncr_ncb* np, ncr_ccb* cp, u8* msgptr);
void ncr_sync_factor_compute(ncr_ncb* np, int factor, u8* fakp, u8* scntl3p);
bool ncr_sync_record(ncr_ncb* np, ncr_ccb* cp, u8 scntl3, u8 sxfer);
bool ncr_width_record(ncr_ncb* np, ncr_ccb* cp, u8 wide, u8 ack);
void ncr_transfer_regs_load(ncr_ncb* np, int target);

// Attach and chip set-up (ncr53c770_attach.cpp).
extern "C" int ncr53c770_init();
int ncr53c770_detect(scsi_host_template* tpnt);
int ncr_board_device_fill(scsi_host_template* tpnt, unsigned long base, int irq, ncr_device* device);
int ncr_host_attach(scsi_host_template* tpnt, int unit, ncr_device* device);
int ncr_chip_settings_derive(ncr_ncb* np, void* nvram);
int ncr_register_cache_test(ncr_ncb* np);
int ncr_snoop_coherence_test(ncr_ncb* np);
void ncr_chip_init(ncr_ncb* np, int reset, const char* msg, u8 code);
void ncr_clock_select(ncr_ncb* np, u8 scntl3);
void ncr_settings_print();

// Queue helpers.
inline void ncr_q_init(ncr_qlink* q) { q->next = q->prev = q; }
inline bool ncr_q_empty(const ncr_qlink* q) { return q->next == q; }
inline void ncr_q_remove(ncr_qlink* e) { e->prev->next = e->next, e->next->prev = e->prev, e->next = e->prev = e; }
inline void ncr_q_append(ncr_qlink* q, ncr_qlink* e) { e->prev = q->prev, e->next = q, q->prev->next = e, q->prev = e; }
inline void ncr_q_prepend(ncr_qlink* q, ncr_qlink* e) { e->next = q->next, e->prev = q, q->next->prev = e, q->next = e; }
inline ncr_ccb* ncr_q_ccb(ncr_qlink* e) {
    return reinterpret_cast<ncr_ccb*>(reinterpret_cast<u8*>(e) - __builtin_offsetof(ncr_ccb, link_ccbq));
}
