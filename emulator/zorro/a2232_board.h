// The A2232 seven-port serial board: 16 KB of RAM shared between the host and the board's
// own 65C02, which runs the program the host copies in; seven 6551 ACIAs and an 8520 on the
// 65C02's bus. The host sees only the RAM and two addresses that stop (0x8000) and start
// (0xc000) the processor. The 65C02 runs in the machine's virtual time, brought up to date
// at every host access and at a fixed quantum in between.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "timeline/timeline.h"
#include "cpu6502/cpu6502.h"
#include "backend/serial_backend.h"
#include "zorro/acia6551.h"
#include "zorro/board_cia8520.h"
#include "zorro/zorro_board.h"

namespace ruze {

struct A2232Settings {
    bool turbo = false;           // the crystal of twice the rate
    bool prototype = false;       // the prototype's product code
    bool firmware_stall = false;  // the 65C02 never runs: the host's start is ignored
};

class A2232Board final : public ZorroBoard, public ByteDevice {
public:
    static constexpr uint32_t board_size = 0x10000;
    static constexpr unsigned ports = 7;
    static constexpr uint16_t manufacturer = 0x0202;
    static constexpr uint8_t product = 0x46, product_prototype = 0x45;
    // The 65C02 runs from the 3.579545 MHz oscillator, the 8520 from half of it.
    static constexpr uint64_t cpu_hz = 3'579'545;
    static constexpr uint64_t crystal_normal_hz = 1'843'200, crystal_turbo_hz = 3'686'400;
    static constexpr uint32_t ram_size = 0x4000;

    A2232Board(const AutoConfigRom& rom, uint32_t address, const A2232Settings& settings, Timeline& timeline);
    ~A2232Board() override { timeline_.cancel(tick_event_); }

    void attach(PhysicalBus& bus) override { bus.map_device(address(), size(), this, name()); }
    std::string name() const override { return "A2232"; }
    uint8_t read_byte(uint32_t offset) override;
    void write_byte(uint32_t offset, uint8_t value) override;

    // Host-side ends of the ports: a backend carries the bytes; the lines and breaks come
    // from -port-event (asserted = true).
    void set_backend(unsigned port, std::unique_ptr<SerialBackend> backend);
    void set_carrier(unsigned port, bool present);
    void set_cts(unsigned port, bool asserted);
    void set_dsr(unsigned port, bool asserted);
    void send_break(unsigned port);

    // Starts and stops of the 65C02 and the ports' DTR and RTS changes, for -trace board.
    std::function<void(const std::string&)> log;

    // Runs the 65C02 up to the timeline's present.
    void sync();
    bool running() const { return running_; }
    Acia6551& acia(unsigned port) { return *acias_[port]; }
    uint8_t* ram() { return ram_.data(); }
    const Cpu6502& cpu() const { return cpu_; }

private:
    // The 65C02's view: RAM, the ACIAs, the 8520.
    struct CpuBus final : Bus6502 {
        explicit CpuBus(A2232Board& b) : board(b) {}
        uint8_t read(uint16_t address) override;
        void write(uint16_t address, uint8_t value) override;
        A2232Board& board;
    };
    Picoseconds board_time() const { return time_of_tick(cpu_.cycles, cpu_hz); }
    uint64_t cia_tick() const { return cpu_.cycles / 2; }
    void tick();

    A2232Settings settings_;
    Timeline& timeline_;
    std::vector<uint8_t> ram_;
    CpuBus cpu_bus_{*this};
    Cpu6502 cpu_;
    std::array<std::unique_ptr<Acia6551>, ports> acias_;
    std::array<std::unique_ptr<SerialBackend>, ports> backends_;
    BoardCia8520 cia_;
    bool running_ = false;
    Timeline::EventId tick_event_ = 0;
};

} // namespace ruze
