/*
 * Joins a 65C02, its RAM, seven ACIAs and an 8520 into a board that follows the machine's
 * timeline. Host accesses, line changes and a repeating timer event all go through sync(), which
 * steps the processor up to the present before anything else is touched. The processor's cycle
 * count is the board's clock: the times given to the ACIAs and the 8520 are derived from it, so it
 * has to advance even while the processor is stopped.
 */
#include "zorro/a2232_board.h"
#include <cstdio>

namespace ruze {

namespace {
// Between host accesses the board catches up at this interval of virtual time.
constexpr Picoseconds quantum = 100'000'000;   // 100 us
// Seven ACIA windows fill 0x4400 to 0x7bff exactly, so the index stays within 0 to 6: 0x7400 gives
// 0x3000 / 0x800 = 6.
constexpr uint16_t acia_first = 0x4400, acia_stride = 0x800, cia_base = 0x7c00;
} // namespace

A2232Board::A2232Board(const AutoConfigRom& rom, uint32_t address, const A2232Settings& settings, Timeline& timeline)
    : ZorroBoard(rom, address, board_size), settings_(settings), timeline_(timeline), ram_(ram_size, 0), cpu_(cpu_bus_) {
    uint64_t crystal = settings.turbo ? crystal_turbo_hz : crystal_normal_hz;
    for (unsigned p = 0; p < ports; p++) {
        acias_[p] = std::make_unique<Acia6551>(crystal);
        // The backend is looked up on every byte, so it can be attached or replaced after
        // construction; without one, output is dropped and input reads as -1.
        acias_[p]->transmit = [this, p](uint8_t b) { if (backends_[p]) backends_[p]->write(b); };
        acias_[p]->receive = [this, p]() { return backends_[p] ? backends_[p]->read() : -1; };
        acias_[p]->on_lines = [this, p](bool dtr, bool rts) {
            if (!log) return;
            char text[48];
            snprintf(text, sizeof text, "port %u dtr %d rts %d", p, dtr, rts);
            log(text);
        };
        acias_[p]->on_format = [this, p](uint8_t control, uint8_t command) {
            if (!log) return;
            char text[64];
            snprintf(text, sizeof text, "port %u control 0x%02x command 0x%02x", p, control, command);
            log(text);
        };
    }
    // Bit 7 of either port has no line behind it; the others start asserted.
    cia_.pins[0] = cia_.pins[1] = 0x80;
    cpu_.cycles = ticks_at(timeline_.now(), cpu_hz);
    tick_event_ = timeline_.schedule(timeline_.now() + quantum, [this] { tick(); });
}

void A2232Board::tick() {
    sync();
    Picoseconds now = board_time();
    // Has to follow sync(), because board_time() is read from the cycle count that it advances.
    for (auto& a : acias_) a->poll(now);
    tick_event_ = timeline_.schedule(timeline_.now() + quantum, [this] { tick(); });
}

void A2232Board::sync() {
    uint64_t target = ticks_at(timeline_.now(), cpu_hz);
    if (!running_) {
        // A stopped processor skips the time instead of saving it up, so a later start does not
        // run through the whole pause at once.
        if (cpu_.cycles < target) cpu_.cycles = target;
        return;
    }
    while (cpu_.cycles < target) cpu_.step();
}

uint8_t A2232Board::read_byte(uint32_t offset) {
    sync();
    if (offset < ram_size) return ram_[offset];
    if (offset >= 0x8000) {
        // A15 set: A14 chooses between holding the 65C02 in reset and letting it go.
        if (offset < 0xc000) {
            if (running_ && log) log("65C02 stopped");
            running_ = false;
        } else if (!settings_.firmware_stall && !running_) {
            // Reached only from the stopped state, so repeated start reads do not restart the
            // firmware. A 65C02 takes its reset vector from 0xfffc, which CpuBus maps to RAM at
            // 0x3ffc: the host's program has to be in place first.
            Picoseconds now = board_time();
            for (auto& a : acias_) a->hardware_reset(now);
            cia_.hardware_reset(cia_tick());
            cpu_.reset();
            running_ = true;
            if (log) {
                char text[64];
                snprintf(text, sizeof text, "65C02 started at 0x%04x", cpu_.r.pc);
                log(text);
            }
        }
    }
    return 0xff;
}

void A2232Board::write_byte(uint32_t offset, uint8_t value) {
    sync();
    if (offset < ram_size) ram_[offset] = value;
}

uint8_t A2232Board::CpuBus::read(uint16_t a) {
    A2232Board& b = board;
    if (a < ram_size || a >= 0x8000) return b.ram_[a & (ram_size - 1)];
    // Registers sit two bytes apart: 0x4c02 is register 1 of ACIA 1.
    if (a >= acia_first && a < cia_base) return b.acias_[(a - acia_first) / acia_stride]->read((a >> 1) & 3, b.board_time());
    if (a >= cia_base) return b.cia_.read((a >> 1) & 0x0f, b.cia_tick());
    return 0xff;
}

void A2232Board::CpuBus::write(uint16_t a, uint8_t v) {
    A2232Board& b = board;
    if (a < ram_size || a >= 0x8000) {
        b.ram_[a & (ram_size - 1)] = v;
    } else if (a >= acia_first && a < cia_base) {
        b.acias_[(a - acia_first) / acia_stride]->write((a >> 1) & 3, v, b.board_time());
    } else if (a >= cia_base) {
        b.cia_.write((a >> 1) & 0x0f, v, b.cia_tick());
    }
}

void A2232Board::set_backend(unsigned port, std::unique_ptr<SerialBackend> backend) {
    if (port < ports) backends_[port] = std::move(backend);
}

// The lines are active low on the 8520's pins.
void A2232Board::set_carrier(unsigned port, bool present) {
    if (port >= ports) return;
    sync();
    // sync() comes first so that firmware up to this moment sees the old level. Carrier on port 2
    // clears bit 2.
    cia_.pins[0] = present ? uint8_t(cia_.pins[0] & ~(1u << port)) : uint8_t(cia_.pins[0] | 1u << port);
}

void A2232Board::set_cts(unsigned port, bool asserted) {
    if (port >= ports) return;
    sync();
    cia_.pins[1] = asserted ? uint8_t(cia_.pins[1] & ~(1u << port)) : uint8_t(cia_.pins[1] | 1u << port);
}

void A2232Board::set_dsr(unsigned port, bool asserted) {
    if (port >= ports) return;
    sync();
    acias_[port]->set_dsr(asserted);
}

void A2232Board::send_break(unsigned port) {
    if (port >= ports) return;
    sync();
    acias_[port]->receive_break();
}

} // namespace ruze
