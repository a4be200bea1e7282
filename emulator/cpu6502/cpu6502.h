// A 65C02 interpreter for the processors on expansion boards: the CMOS instruction set with
// the bit instructions, decimal mode and the cycle counts of the CMOS parts (page crossings
// and taken branches included). It runs on whatever bus the board gives it; the board turns
// cycles into time.
#pragma once
#include <cstdint>

namespace ruze {

class Bus6502 {
public:
    virtual ~Bus6502() = default;
    virtual uint8_t read(uint16_t address) = 0;
    virtual void write(uint16_t address, uint8_t value) = 0;
};

class Cpu6502 {
public:
    enum : uint8_t { flag_c = 0x01, flag_z = 0x02, flag_i = 0x04, flag_d = 0x08, flag_b = 0x10,
                     flag_u = 0x20, flag_v = 0x40, flag_n = 0x80 };
    struct Registers { uint8_t a = 0, x = 0, y = 0, s = 0xfd, p = flag_u | flag_i; uint16_t pc = 0; };

    explicit Cpu6502(Bus6502& bus) : bus_(bus) {}

    // The reset sequence: interrupts off, decimal off, PC from 0xfffc.
    void reset();
    // One instruction; returns the cycles it took (1 while stopped by STP or WAI).
    unsigned step();
    // The IRQ and NMI entries, for boards that wire them.
    void interrupt(bool nmi);

    bool stopped() const { return stopped_; }
    Registers r;
    uint64_t cycles = 0;

private:
    uint8_t rd(uint16_t a) { return bus_.read(a); }
    void wr(uint16_t a, uint8_t v) { bus_.write(a, v); }
    uint8_t fetch() { return rd(r.pc++); }
    uint16_t fetch16() { uint16_t lo = fetch(); return uint16_t(lo | fetch() << 8); }
    uint16_t rd16(uint16_t a) { return uint16_t(rd(a) | rd(uint16_t(a + 1)) << 8); }
    uint16_t rd16_zp(uint8_t a) { return uint16_t(rd(a) | rd(uint8_t(a + 1)) << 8); }
    void push(uint8_t v) { wr(uint16_t(0x100 | r.s--), v); }
    uint8_t pull() { return rd(uint16_t(0x100 | ++r.s)); }
    void nz(uint8_t v) { r.p = uint8_t((r.p & ~(flag_n | flag_z)) | (v & flag_n) | (v ? 0 : flag_z)); }
    void set(uint8_t flag, bool on) { r.p = on ? uint8_t(r.p | flag) : uint8_t(r.p & ~flag); }
    void adc(uint8_t m);
    void sbc(uint8_t m);
    void compare(uint8_t reg, uint8_t m);
    // Effective address by addressing mode; `extra` gains the page-crossing cycle.
    uint16_t address(int mode, unsigned& extra);
    unsigned branch(bool taken);

    Bus6502& bus_;
    bool stopped_ = false;
};

} // namespace ruze
