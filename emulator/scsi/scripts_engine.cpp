/*
 * Interprets the SCRIPTS programs of the 53C710 and 53C770 against an emulated SCSI bus. A host
 * write to DSP or DCNTL leads to start() and run(), which calls step() to fetch and carry out
 * instructions until one halts, has to wait or uses up the budget. Waiting instructions leave a
 * state behind, and bus_event(), a SIGP write or the timeline event of yield() enters run() again.
 * Instructions and host share the register array, while pending conditions sit in separate latches
 * that update_irq() turns into the interrupt line. One register map per chip lets the same code
 * serve both parts.
 */
#include "scsi/scripts_engine.h"
#include <algorithm>
#include <cstring>
#include <vector>
#include "scsi/scsi_target.h"

namespace ruze {

// Offsets count bytes from the low end of each 32-bit register: DSP bits 7-0 are at 0x2c and bits
// 31-24 at 0x2f. Registers marked none do not exist on this part. Designated initialisers must
// keep the order in which the struct declares its fields.
const ScriptsRegisterMap ncr53c710_registers = {
    .scntl0 = 0x00, .scntl1 = 0x01, .sdid = 0x02, .sien = 0x03, .scid = 0x04, .sxfer = 0x05,
    .sodl = 0x06, .socl = 0x07, .sfbr = 0x08, .sidl = 0x09, .sbdl = 0x0a, .sbcl = 0x0b,
    .dstat = 0x0c, .sstat0 = 0x0d, .sstat1 = 0x0e, .sstat2 = 0x0f, .dsa = 0x10, .ctest0 = 0x14,
    .ctest2 = 0x16, .ctest7 = 0x1b, .temp = 0x1c, .dfifo = 0x20, .istat = 0x21, .ctest8 = 0x22,
    .lcrc = 0x23, .dbc = 0x24, .dcmd = 0x27, .dnad = 0x28, .dsp = 0x2c, .dsps = 0x30,
    .scratch = 0x34, .dmode = 0x38, .dien = 0x39, .dcntl = 0x3b,
    .scntl3 = ScriptsRegisterMap::none, .ssid = ScriptsRegisterMap::none, .ctest3 = ScriptsRegisterMap::none,
    .ctest5 = ScriptsRegisterMap::none, .sien1 = ScriptsRegisterMap::none, .sist0 = ScriptsRegisterMap::none,
    .sist1 = ScriptsRegisterMap::none, .stime0 = ScriptsRegisterMap::none, .stest3 = ScriptsRegisterMap::none,
    .size = 0x40,
};

// The 53C8xx layout. SIEN is SIEN0; the 53C710's CTEST7, CTEST8 and LCRC have no counterpart.
const ScriptsRegisterMap ncr53c770_registers = {
    .scntl0 = 0x00, .scntl1 = 0x01, .sdid = 0x06, .sien = 0x40, .scid = 0x04, .sxfer = 0x05,
    .sodl = 0x54, .socl = 0x09, .sfbr = 0x08, .sidl = 0x50, .sbdl = 0x58, .sbcl = 0x0b,
    .dstat = 0x0c, .sstat0 = 0x0d, .sstat1 = 0x0e, .sstat2 = 0x0f, .dsa = 0x10, .ctest0 = ScriptsRegisterMap::none,
    .ctest2 = 0x1a, .ctest7 = ScriptsRegisterMap::none, .temp = 0x1c, .dfifo = 0x20, .istat = 0x14,
    .ctest8 = ScriptsRegisterMap::none, .lcrc = ScriptsRegisterMap::none, .dbc = 0x24, .dcmd = 0x27, .dnad = 0x28,
    .dsp = 0x2c, .dsps = 0x30, .scratch = 0x34, .dmode = 0x38, .dien = 0x39, .dcntl = 0x3b,
    .scntl3 = 0x03, .ssid = 0x0a, .ctest3 = 0x1b, .ctest5 = 0x22, .sien1 = 0x41, .sist0 = 0x42,
    .sist1 = 0x43, .stime0 = 0x48, .stest3 = 0x4f,
    .size = 0x80,
};

namespace {

constexpr uint8_t ctest7_std = 0x10;        // selection time-out disabled
constexpr uint8_t ctest8_revision = 0x20;   // the 53C710's revision nibble
constexpr uint8_t scntl0_epc = 0x08;        // check parity
constexpr uint8_t scntl1_rst = 0x08, scntl1_con = 0x10;
// The two clear bits are stripped before a write is stored, so a program that polls them sees the
// clear as finished.
constexpr uint8_t ctest3_clf = 0x04, stest3_csf = 0x02, ctest5_dfs = 0x20;
// The 53C770's conditions that halt the program, and those that only report.
constexpr uint16_t sist_fatal = 0x058f;
constexpr uint8_t socl_atn = 0x08;
// SSM stops the program after each instruction; STD starts it, or takes the next step.
constexpr uint8_t dcntl_ssm = 0x10, dcntl_std = 0x04;
// With MAN set, writing DSP loads the address without starting the program, which then waits for
// STD.
constexpr uint8_t dmode_man = 0x01;
// SSTAT0 conditions that halt the program (SEL only reports).
constexpr uint8_t sstat0_halting = 0xef;
// Nobody answers a selection: reported after 20 ms. The driver waits for the interrupt,
// not for a duration, and a scan of an empty bus costs a boot no more than that per id.
constexpr Picoseconds selection_timeout = 20'000'000'000ull;
// Gives the simulated length of a pause: a budget of 1000 instructions would delay the next run by
// 100 microseconds.
constexpr Picoseconds instruction_time = 100'000;                // 100 ns per yielded instruction
// Bounds the stack buffers of the move instructions; longer moves loop over pieces of this size.
constexpr uint32_t chunk = 4096;

// Instructions and tables lie in memory big-endian, whereas reg32() assembles registers from the
// low byte up.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Turns a 24-bit displacement into a 32-bit one: 0xfffff8 becomes 0xfffffff8, so adding it goes
// back 8 bytes.
uint32_t sign24(uint32_t v) { return v & 0x800000 ? v | 0xff000000u : v & 0xffffff; }
// The 53C710's SSTAT0 condition bits as the 53C770's SIST (SEL has no fatal counterpart).
uint16_t sist_of(uint8_t sstat0) { return uint16_t((sstat0 & 0x8f) | (sstat0 & 0x20 ? 0x0400 : 0)); }
// The 53C710 names its target by a bit mask: 0x04 gives id 2, and of several bits the lowest wins.
unsigned lowest_id(uint8_t bits) {
    for (unsigned i = 0; i < 8; i++)
        if (bits & (1u << i)) return i;
    return ScsiBus::max_ids;   // nobody: the selection times out
}

} // namespace

// Registers on the bus as id 7. The register map has to be chosen before soft_reset(), which finds
// ISTAT through it.
ScriptsEngine::ScriptsEngine(ScsiBus& bus, ScriptsChip chip)
    : chip_(chip), map_(chip == ScriptsChip::ncr53c770 ? ncr53c770_registers : ncr53c710_registers),
      c770_(chip == ScriptsChip::ncr53c770), bus_(bus), timeline_(bus.timeline()) {
    bus_.set_initiator(7, this);
    soft_reset();
}

// The pending yield event holds a pointer to this object, and so does the bus; both are undone
// here, so the bus must still exist at this point.
ScriptsEngine::~ScriptsEngine() {
    if (yield_event_) timeline_.cancel(yield_event_);
    if (bus_.selecting()) bus_.abandon_selection();
    bus_.set_initiator(bus_.initiator_id(), nullptr);
}

uint32_t ScriptsEngine::reg32(unsigned n) const {
    return uint32_t(regs_[n]) | uint32_t(regs_[n + 1]) << 8 | uint32_t(regs_[n + 2]) << 16 | uint32_t(regs_[n + 3]) << 24;
}

// Stores the low byte first: 0x12345678 puts 0x78 at n and 0x12 at n + 3.
void ScriptsEngine::set_reg32(unsigned n, uint32_t v) {
    for (unsigned i = 0; i < 4; i++) regs_[n + i] = uint8_t(v >> (8 * i));
}

// Stops the program, drops pending conditions and clears the registers, but does not reset the
// SCSI bus. update_irq() comes last so that the line falls with the cleared latches.
void ScriptsEngine::soft_reset() {
    if (yield_event_) timeline_.cancel(yield_event_);
    yield_event_ = 0;
    if (bus_.selecting()) bus_.abandon_selection();
    // Saved across the fill, since these two bits belong to the host and write_register() compares
    // against them to find a rising edge.
    uint8_t istat = regs_[map_.istat] & (istat_rst | istat_abrt);
    std::fill(std::begin(regs_), std::end(regs_), 0);
    regs_[map_.istat] = istat;
    dstat_ = sstat0_ = 0;
    sist_ = 0;
    state_ = State::halted;
    ack_held_ = carry_ = target_mode_ = move_active_ = intf_ = false;
    update_irq();
}

// Builds the bus control lines from the state of the bus. With a target in phase 7 asking for a
// byte and ATN off this is 0xa7; while ACK is held, REQ is hidden and it is 0x67.
uint8_t ScriptsEngine::sbcl_lines() const {
    if (bus_.connected_id() < 0) return uint8_t((bus_.atn() ? 0x08 : 0) | (bus_.held_lines() ? 0x20 : 0));
    uint8_t v = 0x20 | uint8_t(bus_.phase()) | (bus_.atn() ? 0x08 : 0);
    if (bus_.req() && !ack_held_) v |= 0x80;
    if (ack_held_) v |= 0x40;
    return v;
}

// Tells whether a latched SCSI condition still bars a start through STD; the host has to read it
// away first.
bool ScriptsEngine::scsi_halted() const {
    return c770_ ? (sist_ & sist_fatal) != 0 : (sstat0_ & sstat0_halting) != 0;
}

// The program's view of a register, also used for host reads without an effect of their own.
// Pending halting conditions survive it, unlike in read_register(), but reading SSTAT0 on the
// 53C710 drops SEL and reading CTEST2 drops SIGP.
uint8_t ScriptsEngine::scripts_read(unsigned n) {
    n &= mask();
    // The FIFO-empty bit is added on each read and kept out of dstat_, where it would count as a
    // pending interrupt.
    if (n == map_.dstat) return dstat_ | dstat_dfe;
    if (c770_) {
        if (n == map_.sstat0) return regs_[map_.scntl1] & scntl1_rst ? sstat0_rst : 0;   // the RST line
        if (n == map_.sstat1) return bus_.connected_id() < 0 ? 0 : uint8_t(bus_.phase()) & 7;
        if (n == map_.sstat2) return 0;   // nothing is ever left in the wide latches
        if (n == map_.sist0) return uint8_t(sist_);
        if (n == map_.sist1) return uint8_t(sist_ >> 8);
        // CON is worked out from the bus at the time of the read, not taken from the stored byte.
        if (n == map_.scntl1) return uint8_t((regs_[n] & ~scntl1_con) | (bus_.connected_id() >= 0 ? scntl1_con : 0));
        if (n == map_.sbdl) return uint8_t(bus_.held_lines());
        if (n == map_.sbdl + 1u) return uint8_t(bus_.held_lines() >> 8);
        if (n == map_.istat) {
            uint8_t v = regs_[n] & (istat_abrt | istat_rst | istat_sigp);
            if (bus_.connected_id() >= 0) v |= istat_con;
            if (intf_) v |= istat_intf;
            if (sist_) v |= istat_sip;   // only fatal or enabled conditions are latched
            if (dstat_) v |= istat_dip;
            return v;
        }
    }
    if (n == map_.sstat0) {
        uint8_t v = sstat0_;
        sstat0_ &= ~sstat0_sel;
        return v;
    }
    if (n == map_.sstat1) return 0;
    if (n == map_.sstat2) return bus_.connected_id() < 0 ? 0 : uint8_t(bus_.phase()) & 7;
    if (n == map_.sbcl) return sbcl_lines();
    if (n == map_.istat) {
        uint8_t v = regs_[n] & (istat_abrt | istat_rst | istat_sigp);
        if (bus_.connected_id() >= 0) v |= istat_con;
        if (sstat0_ & sstat0_halting) v |= istat_sip;
        if (dstat_) v |= istat_dip;
        return v;
    }
    if (n == map_.ctest2) {
        // Bit 0x40 reports SIGP, and this read takes the signal away, so a program sees each
        // signal once.
        uint8_t v = regs_[map_.istat] & istat_sigp ? 0x40 : 0;
        regs_[map_.istat] &= ~istat_sigp;
        return uint8_t((regs_[n] & ~0x40) | v);
    }
    if (n == map_.ctest8) return ctest8_revision | (regs_[n] & 0x0b);
    return regs_[n];
}

// Carries out a store by the program and most host writes. Status registers ignore it. A store to
// DSP just changes where the next fetch happens; starting the engine is left to the host's write
// functions.
void ScriptsEngine::scripts_write(unsigned n, uint8_t v) {
    n &= mask();
    if (n == map_.dstat || n == map_.sstat0 || n == map_.sstat1 || n == map_.sstat2) return;
    if (n == map_.sist0 || n == map_.sist1) return;
    if (n == map_.istat) {
        // Only SIGP is the program's to set; the rest belongs to the host.
        regs_[n] = uint8_t((regs_[n] & ~istat_sigp) | (v & istat_sigp));
        return;
    }
    if (n == map_.socl) bus_.set_atn(v & socl_atn);
    if (n == map_.scntl1 && (v & scntl1_rst)) {
        // Each write with RST set resets the bus, but the condition is raised on the change from 0
        // to 1 alone.
        bool rising = !(regs_[n] & scntl1_rst);
        // The held byte belongs to the connection being reset; a later release_ack() must not take
        // a byte for it.
        ack_held_ = false;
        bus_.reset();
        // The 53C770 sees the RST it drives; the condition latches even while SIEN masks it.
        if (c770_ && rising) {
            move_active_ = false;
            scsi_interrupt(sstat0_rst);
        }
    }
    if (n == map_.ctest8) v &= 0x0b;   // the FIFO clear bit acts and clears itself
    if (n == map_.ctest3) v &= ~ctest3_clf;
    if (n == map_.stest3) v &= ~stest3_csf;
    regs_[n] = v;
}

// The host's view: reading a status register returns its pending conditions and clears them, then
// lets the interrupt line follow.
uint8_t ScriptsEngine::read_register(unsigned n) {
    n &= mask();
    if (c770_ && (n == map_.sist0 || n == map_.sist1)) {
        uint8_t v = scripts_read(n);
        // Each half of SIST clears just its own byte: reading SIST0 keeps bits 15-8 for the read
        // of SIST1.
        sist_ &= n == map_.sist0 ? 0xff00 : 0x00ff;
        update_irq();
        return v;
    }
    if (n == map_.dstat) {
        uint8_t v = dstat_ | dstat_dfe;
        dstat_ = 0;
        update_irq();
        return v;
    }
    if (!c770_ && n == map_.sstat0) {
        uint8_t v = sstat0_;
        sstat0_ = 0;
        update_irq();
        return v;
    }
    return scripts_read(n);
}

// Adds to scripts_write() what only the host can do: reset, abort, signal and start the engine.
void ScriptsEngine::write_register(unsigned n, uint8_t v) {
    n &= mask();
    if (n == map_.istat) {
        uint8_t old = regs_[n];
        // The connection and interrupt bits of ISTAT are computed when it is read, so they are not
        // stored.
        regs_[n] = v & (istat_abrt | istat_rst | istat_sigp);
        if (c770_ && (v & istat_intf) && intf_) {   // written back: the interrupt on the fly is seen
            intf_ = false;
            update_irq();
        }
        // Acts on the rising edge, so writing the register again with RST still set does not reset
        // twice.
        if ((v & istat_rst) && !(old & istat_rst)) soft_reset();
        if ((v & istat_abrt) && !(old & istat_abrt)) {
            // The abort is reported whether or not a program was running.
            if (yield_event_) timeline_.cancel(yield_event_);
            yield_event_ = 0;
            if (bus_.selecting()) bus_.abandon_selection();
            move_active_ = false;
            dma_interrupt(dstat_abrt);
        }
        // SIGP ends a WAIT RESELECT through its alternate address. The bit stays set until CTEST2
        // is read, so the program can tell a signal from a reselection.
        if ((v & istat_sigp) && state_ == State::wait_reselect) {
            set_reg32(map_.dsp, alt_);
            state_ = State::running;
            run();
        }
        return;
    }
    if (n == map_.dcntl) {
        regs_[n] = v & ~dcntl_std;
        // STD is honoured when the engine is halted with nothing pending, so after a single-step
        // interrupt the host reads DSTAT before it steps again.
        if ((v & dcntl_std) && state_ == State::halted && !dstat_ && !scsi_halted()) start();
        return;
    }
    scripts_write(n, v);
    // A DSP written by bytes starts the program with its top byte, so the three lower bytes have
    // to be written before it.
    if (n == map_.dsp + 3 && !(regs_[map_.dmode] & dmode_man)) start();
}

uint32_t ScriptsEngine::read_register32(unsigned n) {
    // The address is rounded down to a multiple of 4, so offset 0x2e reads the word at 0x2c.
    n &= mask() & ~3u;
    return reg32(n);
}

void ScriptsEngine::write_register32(unsigned n, uint32_t v) {
    n &= mask() & ~3u;
    if (n == map_.dsp) {
        // DSP is stored whole before the start, because start() fetches from it at once.
        set_reg32(n, v);
        if (!(regs_[map_.dmode] & dmode_man)) start();
        return;
    }
    for (unsigned i = 0; i < 4; i++) scripts_write(n + i, uint8_t(v >> (8 * i)));
}

void ScriptsEngine::update_irq() {
    // The enable registers mask the line, not the latches: a masked condition can still halt the
    // program and be read. The interrupt on the fly has no enable bit here.
    bool irq = c770_ ? (dstat_ & regs_[map_.dien]) || (sist_ & sien16()) || intf_
                     : (dstat_ & regs_[map_.dien]) || (sstat0_ & regs_[map_.sien] & 0xff);
    if (irq != irq_) {
        irq_ = irq;
        if (on_irq) on_irq(irq);
    }
}

// Stops the program whether or not DIEN lets the interrupt through. The state changes before
// update_irq() because its callback may run host code.
void ScriptsEngine::dma_interrupt(uint8_t bits) {
    dstat_ |= bits;
    state_ = State::halted;
    update_irq();
}

void ScriptsEngine::scsi_interrupt(uint8_t bits) {
    if (c770_) {
        uint16_t s = sist_of(bits);
        // Fatal conditions latch even when masked, the others when SIEN enables them. A selection
        // time-out, bit 0x20 in SSTAT0 terms, becomes 0x0400 and is fatal.
        sist_ |= uint16_t(s & (sist_fatal | sien16()));
        if (s & sist_fatal) state_ = State::halted;
    } else {
        sstat0_ |= bits;
        if (bits & sstat0_halting) state_ = State::halted;
    }
    update_irq();
}

// Bytes of a stopped move that never left the DMA FIFO: none in this model, so the count
// the host subtracts its DBC from is DBC itself (10 bits with CTEST5's large FIFO).
void ScriptsEngine::set_fifo_count(uint32_t left) {
    // With the large FIFO, a count of 0x234 is split into 0x34 in DFIFO and 2 in the low bits of
    // CTEST5; otherwise seven bits are kept, here 0x34.
    if (c770_ && (regs_[map_.ctest5] & ctest5_dfs)) {
        regs_[map_.dfifo] = uint8_t(left);
        regs_[map_.ctest5] = uint8_t((regs_[map_.ctest5] & ~3) | ((left >> 8) & 3));
    } else {
        regs_[map_.dfifo] = uint8_t(left & 0x7f);
    }
}

// Begins at the current DSP and drops whatever the engine was waiting for, including a half-done
// block move. It returns when the program waits, halts or yields, so the instructions run inside
// the caller's register write.
void ScriptsEngine::start() {
    if (yield_event_) timeline_.cancel(yield_event_);
    yield_event_ = 0;
    if (bus_.selecting()) bus_.abandon_selection();
    move_active_ = false;
    state_ = State::running;
    run();
}

// Hands control back to the timeline after a full budget, so a program that loops on a register
// cannot stall the emulator.
void ScriptsEngine::yield() {
    budget_yields_++;
    state_ = State::yielded;
    yield_event_ = timeline_.schedule(timeline_.now() + Picoseconds(budget_) * instruction_time, [this] {
        yield_event_ = 0;
        // Any other state means that something stopped or restarted the engine in the meantime,
        // and this event has no more say.
        if (state_ != State::yielded) return;
        state_ = State::running;
        run();
    });
}

void ScriptsEngine::run() {
    for (unsigned n = 0; state_ == State::running; n++) {
        if (n == budget_) return yield();
        // False means that the instruction waits or has halted the engine. True is not proof that
        // it still runs, since a register store can raise a reset condition; the loop test catches
        // that.
        if (!step()) return;
        if ((regs_[map_.dcntl] & dcntl_ssm) && state_ == State::running) dma_interrupt(dstat_ssi);
    }
}

// Looks for the address in the register window, then in the on-chip RAM, then asks dma_read. A
// false result becomes a bus fault in the callers.
bool ScriptsEngine::mem_read(uint32_t addr, uint8_t* out, uint32_t n) {
    // Unsigned subtraction does both range checks: an address below the base wraps to a huge value
    // and fails.
    if (window_size_ && addr - window_base_ < window_size_) {
        // The window shows the registers big-endian, so the low two address bits are flipped:
        // window offset 0x2c reaches register 0x2f, the top byte of DSP. Reads here have the side
        // effects of scripts_read().
        for (uint32_t i = 0; i < n; i++) out[i] = scripts_read(((addr + i - window_base_) ^ 3) & mask());
        return true;
    }
    if (!ram_.empty() && addr - ram_base_ < ram_.size()) {
        if (n > ram_.size() - (addr - ram_base_)) return false;   // runs off the RAM's end
        memcpy(out, &ram_[addr - ram_base_], n);
        return true;
    }
    return dma_read && dma_read(addr, out, n);
}

bool ScriptsEngine::mem_write(uint32_t addr, const uint8_t* data, uint32_t n) {
    if (window_size_ && addr - window_base_ < window_size_) {
        // Writes through the window act like register stores, so a memory move can set ATN or
        // reset the bus.
        for (uint32_t i = 0; i < n; i++) scripts_write(((addr + i - window_base_) ^ 3) & mask(), data[i]);
        return true;
    }
    if (!ram_.empty() && addr - ram_base_ < ram_.size()) {
        // The whole length is checked before the copy, so a move that would cross the end writes
        // nothing to the RAM.
        if (n > ram_.size() - (addr - ram_base_)) return false;
        memcpy(&ram_[addr - ram_base_], data, n);
        return true;
    }
    return dma_write && dma_write(addr, data, n);
}

bool ScriptsEngine::fetch(uint32_t addr, uint32_t& word) {
    uint8_t b[4];
    if (!mem_read(addr, b, 4)) return false;
    word = be32(b);
    return true;
}

// Finishes the handshake of a message byte that block_move() had merely peeked at, by taking it
// from the bus. Does nothing when no ACK is held.
void ScriptsEngine::release_ack() {
    if (!ack_held_) return;
    ack_held_ = false;
    bus_.take_byte();
}

bool ScriptsEngine::await_req() {
    // The held ACK has to go first, since the target cannot ask for another byte until the last
    // one is acknowledged.
    release_ack();
    if (bus_.connected_id() < 0) {
        move_active_ = false;
        scsi_interrupt(sstat0_udc);
        return false;
    }
    if (!bus_.req()) {
        // Callers tell the two failures apart by this state: wait_req means try again later,
        // anything else that the engine has halted.
        state_ = State::wait_req;
        return false;
    }
    return true;
}

bool ScriptsEngine::step() {
    uint32_t at = reg32(map_.dsp);
    // Kept because DSP moves on before the instruction runs; wait_again() needs the start address
    // to repeat it.
    current_ = at;
    uint32_t w0, w1;
    if (!fetch(at, w0) || !fetch(at + 4, w1)) {
        dma_interrupt(dstat_bf);
        return false;
    }
    instructions_++;
    // A block move resumed at the same address keeps its DBC, which holds the bytes still to go;
    // reloading it would move data twice.
    if (!(move_active_ && at == move_at_)) set_reg32(map_.dbc, w0);
    set_reg32(map_.dsps, w1);
    // DSP already points at the next instruction during execution, which relative addresses and
    // the return address of CALL rely on.
    set_reg32(map_.dsp, at + 8);
    // Bits 31-30 select the group. In group 1, opcodes 5 to 7 work on registers and 0 to 4 on the
    // bus.
    switch (w0 >> 30) {
    case 0: return block_move(w0, w1);
    case 1: return (w0 >> 27 & 7) >= 5 ? register_instruction(w0) : io_instruction(w0, w1);
    case 2: return transfer_control(w0, w1);
    default: {
        uint32_t w2;
        if (!fetch(at + 8, w2)) {
            dma_interrupt(dstat_bf);
            return false;
        }
        // Memory moves are three words long, so the next instruction is 12 bytes on.
        set_reg32(map_.dsp, at + 12);
        return memory_move(w0, w1, w2);
    }
    }
}

// An instruction that has to wait is fetched again when the bus wakes the engine.
bool ScriptsEngine::wait_again(State s) {
    set_reg32(map_.dsp, current_);
    state_ = s;
    return false;
}

// Moves data between memory and the bus in one phase. DBC and DNAD are the progress record: when
// the target pauses, the instruction is fetched again and goes on from them.
bool ScriptsEngine::block_move(uint32_t w0, uint32_t w1) {
    // The 53C770 takes CHMOV as MOVE: on a narrow transfer they are one.
    if ((!(w0 & 0x08000000) && !c770_) || target_mode_) {
        dma_interrupt(dstat_iid);
        return false;
    }
    auto phase = ScsiPhase((w0 >> 24) & 7);
    // Count and address are worked out on the first pass; a resumed move must not read its table
    // again.
    if (!move_active_ || move_at_ != current_) {
        uint32_t count = w0 & 0xffffff, addr = w1;
        if (w0 & 0x10000000) {   // table indirect: {count, address} at DSA + offset
            uint8_t e[8];
            if (!mem_read(reg32(map_.dsa) + sign24(w1), e, 8)) {
                dma_interrupt(dstat_bf);
                return false;
            }
            count = be32(e) & 0xffffff;
            addr = be32(e + 4);
        } else if (w0 & 0x20000000) {   // indirect: the address is in memory
            uint8_t e[4];
            if (!mem_read(w1, e, 4)) {
                dma_interrupt(dstat_bf);
                return false;
            }
            addr = be32(e);
        }
        if (count == 0) {
            dma_interrupt(dstat_iid);
            return false;
        }
        set_reg32(map_.dbc, (w0 & 0xff000000) | count);
        set_reg32(map_.dnad, addr);
        move_active_ = true;
        move_at_ = current_;
        // SFBR receives the first byte of the whole move, not of each piece, so programs can test
        // a status or message byte.
        first_in_ = true;
    }
    uint8_t buf[chunk];
    for (;;) {
        uint32_t left = reg32(map_.dbc) & 0xffffff, addr = reg32(map_.dnad);
        // Tested before await_req(), which would release the ACK still held on the last byte of a
        // message.
        if (left == 0) break;
        if (!await_req()) {
            if (state_ == State::wait_req) return wait_again(State::wait_req);
            return false;
        }
        // The target changed phase early. DBC and DNAD describe the rest: a move of 512 bytes
        // stopped after 128 leaves a count of 384. They and DSP are set before the interrupt,
        // whose callback may read them.
        if (bus_.phase() != phase) {
            move_active_ = false;
            set_fifo_count(left);
            set_reg32(map_.dsp, current_ + 8);
            scsi_interrupt(sstat0_ma);
            return false;
        }
        uint32_t want = std::min(left, chunk), moved = 0;
        bool in = scsi_phase_in(phase);
        if (in) {
            if (phase == ScsiPhase::data_in) {
                moved = uint32_t(bus_.take(buf, want));
            } else {
                // REQ and phase are checked for each byte, as the target may move on after any of
                // them.
                while (moved < want && bus_.req() && bus_.phase() == phase) {
                    // The last byte of a message stays unacknowledged until CLEAR ACK.
                    if (phase == ScsiPhase::message_in && moved + 1 == left) {
                        buf[moved++] = bus_.peek_byte();
                        ack_held_ = true;
                        break;
                    }
                    buf[moved++] = bus_.take_byte();
                }
            }
            // A parity error is logged in any case, but halts the program just when EPC is set,
            // and after the received bytes are stored and counted.
            bool parity = bus_.parity_error();
            if (parity && on_log) on_log("parity error in " + std::string(scsi_phase_name(phase)) + " from id " + std::to_string(bus_.connected_id()));
            if (moved && first_in_) {
                regs_[map_.sfbr] = buf[0];
                first_in_ = false;
            }
            if (moved && !mem_write(addr, buf, moved)) {
                move_active_ = false;
                dma_interrupt(dstat_bf);
                return false;
            }
            regs_[map_.ctest0] |= 0x01;
            set_reg32(map_.dnad, addr + moved);
            // The top byte of this word is DCMD at 0x27, so the opcode is put back with each new
            // count.
            set_reg32(map_.dbc, (w0 & 0xff000000) | (left - moved));
            if (parity && (regs_[map_.scntl0] & scntl0_epc)) {
                move_active_ = false;
                set_fifo_count(left - moved);
                scsi_interrupt(sstat0_par);
                return false;
            }
        } else {
            // Memory is read before the target gets a byte, so a bus fault leaves this piece
            // unsent.
            if (!mem_read(addr, buf, want)) {
                move_active_ = false;
                dma_interrupt(dstat_bf);
                return false;
            }
            if (phase == ScsiPhase::message_out) {
                while (moved < want && bus_.req() && bus_.phase() == phase) {
                    // ATN falls before the final byte of the whole move, hence the comparison with
                    // left and not with want.
                    if (moved + 1 == left) bus_.set_atn(false);   // the target knows the message ends
                    bus_.give_byte(buf[moved++]);
                }
            } else {
                moved = uint32_t(bus_.give(buf, want));
            }
            regs_[map_.ctest0] &= ~0x01;
            set_reg32(map_.dnad, addr + moved);
            set_reg32(map_.dbc, (w0 & 0xff000000) | (left - moved));
        }
        // Leaving the loop here keeps a target that asserts REQ without moving data from spinning
        // the engine; move_active_ stays set for the resumption.
        if (moved == 0) {   // REQ without progress: wait for the target to ask again
            return wait_again(State::wait_req);
        }
    }
    move_active_ = false;
    set_fifo_count(0);
    set_reg32(map_.dsp, current_ + 8);
    return true;
}

bool ScriptsEngine::io_instruction(uint32_t w0, uint32_t w1) {
    unsigned op = w0 >> 27 & 7;
    // The 53C770's alternate may lie relative to the next instruction.
    uint32_t alt = c770_ && (w0 & 0x04000000) ? reg32(map_.dsp) + sign24(w1) : w1;
    // In target mode, opcode 1 succeeds without touching the bus, SET and CLEAR work as usual, and
    // the others are illegal.
    if (target_mode_ && op != 3 && op != 4) {
        // The target-mode forms: only the disconnect of SET TARGET; WAIT DISCONNECT is kept.
        if (op == 1) return true;
        dma_interrupt(dstat_iid);
        return false;
    }
    switch (op) {
    case 0: {   // SELECT [ATN] id | FROM table, alternate
        release_ack();
        uint32_t word = w0;
        // The table word holds the id in bits 23-16 and the SXFER value in bits 15-8; the 53C770
        // also takes SCNTL3 from bits 31-24.
        if (w0 & 0x02000000) {
            uint8_t e[4];
            if (!mem_read(reg32(map_.dsa) + sign24(w0), e, 4)) {
                dma_interrupt(dstat_bf);
                return false;
            }
            word = be32(e);
            regs_[map_.sxfer] = uint8_t(word >> 8);
            if (c770_) regs_[map_.scntl3] = uint8_t(word >> 24);
        }
        if (!bus_.is_free()) {   // reselected first, or still selecting
            set_reg32(map_.dsp, alt);
            return true;
        }
        unsigned id;
        // The same field reads differently on each part: 4 in bits 23-16 selects id 4 on the
        // 53C770, but id 2 on the 53C710, where it is a mask.
        if (c770_) {
            id = word >> 16 & 0x0f;
            regs_[map_.sdid] = uint8_t(id);
        } else {
            uint8_t ids = uint8_t(word >> 16);
            regs_[map_.sdid] = ids;
            id = lowest_id(ids);
        }
        // Three outcomes: true continues with the next instruction, a selection still under way
        // parks the engine, and a refusal takes the alternate.
        if (bus_.select(id, w0 & 0x01000000, selection_timeout)) return true;
        if (!bus_.selecting()) {
            set_reg32(map_.dsp, alt);
            return true;
        }
        // Remembered for bus_event(), which jumps there if a target reselects in the meantime.
        alt_ = alt;
        state_ = State::wait_select;
        return false;
    }
    case 1:   // WAIT DISCONNECT
        release_ack();
        // A bus request wakes this wait too; the instruction is then fetched again and, if the
        // target is still connected, waits once more.
        if (bus_.connected_id() < 0) return true;
        return wait_again(State::wait_disconnect);
    case 2:   // WAIT RESELECT, alternate
        release_ack();
        // The connection is tested before SIGP, so a reselection that has already happened is not
        // lost to a signal.
        if (bus_.connected_id() >= 0) return true;
        if (regs_[map_.istat] & istat_sigp) {
            set_reg32(map_.dsp, alt);
            return true;
        }
        alt_ = alt;
        state_ = State::wait_reselect;
        return false;
    case 3:   // SET
    case 4: { // CLEAR
        bool set = op == 3;
        if (w0 & 0x008) {
            bus_.set_atn(set);
            // SOCL is kept in step with the ATN line, so a program that reads it back sees the
            // change.
            regs_[map_.socl] = uint8_t(set ? regs_[map_.socl] | socl_atn : regs_[map_.socl] & ~socl_atn);
        }
        // CLEAR ACK accepts the last message byte; SET ACK has no effect on the bus.
        if ((w0 & 0x040) && !set) release_ack();
        if (w0 & 0x200) target_mode_ = set;
        if (c770_ && (w0 & 0x400)) carry_ = set;
        return true;
    }
    default:
        dma_interrupt(dstat_iid);
        return false;
    }
}

// Opcode 5 computes from SFBR into a register, 6 from a register into SFBR, and 7 from a register
// back into itself.
bool ScriptsEngine::register_instruction(uint32_t w0) {
    unsigned op = w0 >> 27 & 7, alu = w0 >> 24 & 7, reg = w0 >> 16 & (c770_ ? 0x7f : 0x3f);
    uint8_t data = uint8_t(w0 >> 8);
    if (c770_ && (w0 & 0x00800000)) data = regs_[map_.sfbr];   // SFBR as the operand
    // Reading goes through scripts_read(), so an operand such as CTEST2 loses its SIGP bit here
    // even if the operation ignores the value.
    uint8_t src = op == 5 ? regs_[map_.sfbr] : scripts_read(reg);
    unsigned r = 0;
    switch (alu) {
    case 0: r = data; break;
    // The result uses the old carry before the new one is set: 0x80 with carry set gives 0x01 and
    // carry set again.
    case 1: r = unsigned(src) << 1 | (carry_ ? 1 : 0), carry_ = src & 0x80; break;
    case 2: r = src | data; break;
    case 3: r = src ^ data; break;
    case 4: r = src & data; break;
    case 5: r = src >> 1 | (carry_ ? 0x80 : 0), carry_ = src & 1; break;
    // The sum is kept wider than a byte to find the carry: 0xff + 0x02 is 0x101, stored as 0x01
    // with carry.
    case 6: r = unsigned(src) + data, carry_ = r > 0xff; break;
    case 7: r = unsigned(src) + data + (carry_ ? 1 : 0), carry_ = r > 0xff; break;
    }
    if (op == 6) regs_[map_.sfbr] = uint8_t(r);
    else scripts_write(reg, uint8_t(r));
    return true;
}

// Tests the chosen conditions, all of which must hold, then jumps, calls, returns or interrupts.
// An instruction that is not taken falls through to the next one.
bool ScriptsEngine::transfer_control(uint32_t w0, uint32_t w1) {
    unsigned op = w0 >> 27 & 7;
    if (op > 3) {
        dma_interrupt(dstat_iid);
        return false;
    }
    bool result = true;
    if (w0 & 0x00010000) {   // WHEN: a valid phase first
        if (!await_req()) return state_ == State::wait_req ? wait_again(State::wait_req) : false;
    }
    // Without a connection there is no phase to match, so the test fails.
    if (w0 & 0x00020000) result = result && bus_.connected_id() >= 0 && uint8_t(bus_.phase()) == (w0 >> 24 & 7);
    if (w0 & 0x00040000) {
        uint8_t mask = uint8_t(w0 >> 8);
        // Mask bits set to 1 are ignored: data 0x80 with mask 0x7f matches any SFBR from 0x80 to
        // 0xff.
        result = result && ((regs_[map_.sfbr] ^ uint8_t(w0)) & ~mask) == 0;
    }
    if (c770_ && (w0 & 0x00200000)) result = result && carry_;
    // Bit 0x00080000 says whether to act on true or on false. With no test chosen the result is
    // true, so 0x80080000 always jumps and 0x80000000 never does.
    if (result != bool(w0 & 0x00080000)) return true;
    // The 53C770's relative form: the address is a displacement from the next instruction.
    uint32_t target = c770_ && (w0 & 0x00800000) && op < 2 ? reg32(map_.dsp) + sign24(w1) : w1;
    switch (op) {
    case 0: set_reg32(map_.dsp, target); break;
    case 1:
        // TEMP holds a single return address; a CALL inside a subroutine overwrites it.
        set_reg32(map_.temp, reg32(map_.dsp));
        set_reg32(map_.dsp, target);
        break;
    case 2: set_reg32(map_.dsp, reg32(map_.temp)); break;
    case 3:
        set_reg32(map_.dsps, w1);
        if (c770_ && (w0 & 0x00100000)) {   // INTFLY: the host is told, the program goes on
            intf_ = true;
            update_irq();
            return true;
        }
        // The instruction's second word is already in DSPS, where the host can find the reason for
        // the interrupt.
        dma_interrupt(dstat_sir);
        return false;
    }
    return true;
}

bool ScriptsEngine::memory_move(uint32_t w0, uint32_t w1, uint32_t w2) {
    // Not a memory move (the later parts' LOAD/STORE); the 53C770 allows the no-flush bit.
    // Its moves keep the byte lanes of source and destination together: they must agree
    // in their low two bits.
    if ((w0 & (c770_ ? 0x3e000000 : 0x3f000000)) || (c770_ && ((w1 ^ w2) & 3))) {
        dma_interrupt(dstat_iid);
        return false;
    }
    uint32_t count = w0 & 0xffffff;
    uint8_t buf[chunk];
    // A count of zero copies nothing and still completes. On a fault, pieces already copied stay
    // written.
    for (uint32_t done = 0; done < count;) {
        uint32_t n = std::min(count - done, chunk);
        // DSP was advanced before the copy, so a move whose destination is DSP in the register
        // window acts as a jump.
        if (!mem_read(w1 + done, buf, n) || !mem_write(w2 + done, buf, n)) {
            dma_interrupt(dstat_bf);
            return false;
        }
        done += n;
    }
    // The 53C710 carries the destination in TEMP: a memory move loses a CALL's return.
    if (!c770_) set_reg32(map_.temp, w2 + count);
    set_reg32(map_.dnad, w2 + count);
    // Leaves a remaining count of zero beside the opcode byte.
    set_reg32(map_.dbc, w0 & 0xff000000);
    return true;
}

// Entry point for the bus to wake a waiting program. Each event is checked against the state, so
// one that arrives while the engine runs or is halted does not restart it.
void ScriptsEngine::bus_event(Event e) {
    switch (e) {
    case Event::selection_timeout:
        if (state_ != State::wait_select) return;
        // Time-out off: the chip waits on.
        if (c770_ ? !(regs_[map_.stime0] & 0x0f) : (regs_[map_.ctest7] & ctest7_std)) return;
        scsi_interrupt(sstat0_sto);
        return;
    case Event::request:
        // Both waits set DSP back to their own instruction, so run() repeats it and tests the bus
        // afresh.
        if (state_ == State::wait_req || state_ == State::wait_disconnect) {
            state_ = State::running;
            run();
        }
        return;
    case Event::reselected: {
        int id = bus_.connected_id();
        if (on_log) on_log("id " + std::to_string(id) + " reselected");
        if (c770_) {
            // Bit 7 marks the id as valid: target 3 gives 0x83.
            regs_[map_.ssid] = uint8_t(0x80 | (id & 0x0f));
            if (regs_[map_.sien] & sist_rsl) sist_ |= sist_rsl;
        } else {
            // The 53C710 reports both ends as a bit mask: initiator 7 and target 2 give 0x84.
            regs_[map_.lcrc] = uint8_t((1u << bus_.initiator_id()) | (id >= 0 && id < 8 ? 1u << id : 0));
            sstat0_ |= sstat0_sel;
        }
        update_irq();
        // WAIT RESELECT left DSP on the next instruction, so the program just goes on. In other
        // states the connection stays, and a later WAIT RESELECT finds it and passes at once.
        if (state_ == State::wait_reselect) {
            state_ = State::running;
            run();
        } else if (state_ == State::wait_select) {
            // Reselected while arbitrating: the select's alternate is taken.
            set_reg32(map_.dsp, alt_);
            state_ = State::running;
            run();
        }
        return;
    }
    }
}

} // namespace ruze
