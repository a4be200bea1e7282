// Paula's interrupt enable and request registers and its priority-level output.
// INT2 and INT6 are level-sensitive inputs: while any source holds one, its request bit
// (PORTS or EXTER) stays set whatever the guest writes.
#pragma once
#include <cstdint>
#include <functional>

namespace ruze {

enum PaulaBits : uint16_t {
    int_tbe = 0x0001, int_dskblk = 0x0002, int_soft = 0x0004, int_ports = 0x0008,
    int_coper = 0x0010, int_vertb = 0x0020, int_blit = 0x0040,
    int_aud0 = 0x0080, int_aud1 = 0x0100, int_aud2 = 0x0200, int_aud3 = 0x0400,
    int_rbf = 0x0800, int_dsksyn = 0x1000, int_exter = 0x2000, int_inten = 0x4000,
    int_setclr = 0x8000,
};

class PaulaInterrupts {
public:
    uint16_t intenar() const { return intena_; }
    uint16_t intreqr() const { return intreq_; }
    void write_intena(uint16_t value);
    void write_intreq(uint16_t value);

    // A chip inside the machine raises (or drops) request bits, as a hardware event does.
    void request(uint16_t bits);
    void clear(uint16_t bits);

    // External level inputs; `source` is a bit per device sharing the line.
    void set_int2(unsigned source, bool asserted);
    void set_int6(unsigned source, bool asserted);

    // Highest level whose enabled request bits are set, 0 when INTEN is off or none is.
    int level() const { return level_; }
    std::function<void(int level)> on_level_change;

private:
    void update();
    uint16_t intena_ = 0, intreq_ = 0;
    uint32_t int2_sources_ = 0, int6_sources_ = 0;
    int level_ = 0;
};

} // namespace ruze
