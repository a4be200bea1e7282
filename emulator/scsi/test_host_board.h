// The SCSI test host board (registers in scsi/test_host.h) over its own SCSI bus.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "board/device.h"
#include "scsi/scsi_bus.h"
#include "scsi/test_host.h"
#include "zorro/zorro_board.h"

namespace ruze {

class ScsiTestHost final : public ZorroBoard, public Device, public ScsiInitiator {
public:
    static constexpr Picoseconds selection_timeout = 250'000'000;   // 250 us
    static constexpr Picoseconds signal_delay = 10'000'000;         // 10 us from the end to the interrupt
    static constexpr Picoseconds abort_wait = 1'000'000'000;        // 1 ms for a target to take ABORT

    ScsiTestHost(const AutoConfigRom& rom, uint32_t address, unsigned index, Timeline& timeline);
    ~ScsiTestHost() override;

    ScsiBus& scsi_bus() { return bus_; }
    unsigned index() const { return index_; }
    bool interrupting() const { return int_line_; }
    // Bus events worth a line in the board trace: the first reselection and the first parity
    // error (every one would drown the console).
    std::function<void(const std::string&)> on_log;

    void attach(PhysicalBus& bus) override;
    std::string name() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void bus_event(Event e) override;

private:
    struct Segment { uint32_t address; uint32_t length; uint8_t* host; };
    uint32_t reg(uint32_t offset) const;
    void set_reg(uint32_t offset, uint32_t value);
    void go();
    void start(unsigned target, std::vector<uint8_t> messages);
    void pump();
    void step();
    bool data_in();
    bool data_out();
    bool segment_at(uint64_t at, uint8_t*& p, size_t& n);
    void message_in();
    void bus_went_free();
    void ended(uint32_t result);
    void finish(uint32_t result);
    void signal(uint32_t bits);
    void abort_command(uint8_t message, uint32_t result);
    void device_reset(unsigned id);
    void bus_reset();
    void update();

    unsigned index_;
    unsigned told_reselect_ = 0, told_parity_ = 0;
    Timeline& timeline_;
    PhysicalBus* memory_ = nullptr;
    ScsiBus bus_;
    // Registers.
    uint32_t control_ = 0, target_ = 0, lun_ = 0, cdb_len_ = 6, flags_ = 0, buf_addr_ = 0, buf_len_ = 0;
    std::array<uint8_t, 16> cdb_{};
    uint32_t result_ = 0, scsi_status_ = 0, message_ = 0, transferred_ = 0, residual_ = 0, sense_len_ = 0, int_status_ = 0;
    std::array<uint8_t, scsi_test_host::sense_size> sense_{};
    bool int_line_ = false;
    // The command in flight.
    bool busy_ = false;
    unsigned current_ = 0;             // the target being talked to
    std::vector<Segment> segments_;
    uint64_t total_ = 0, at_ = 0, saved_ = 0;
    std::array<uint8_t, 16> cmd_{};
    unsigned cmd_len_ = 0, cmd_sent_ = 0;
    std::vector<uint8_t> out_;         // message bytes to send at the next MESSAGE OUT
    uint8_t status_ = 0xff;
    bool overrun_ = false, parity_ = false, waiting_reselect_ = false, sensing_ = false;
    bool sdtr_sent_ = false, pumping_ = false;
    enum class Ending { none, abort, device_reset, message_only } ending_ = Ending::none;
    uint32_t ending_result_ = 0;
    bool abort_signal_ = false;        // ABORT_DONE is owed when the command ends
    std::array<bool, 16> negotiated_{};
    // The main command's outcome while its sense is fetched.
    uint32_t main_status_ = 0, main_transferred_ = 0, main_result_ = 0;
    uint64_t main_total_ = 0;
    Timeline::EventId done_event_ = 0, abort_event_ = 0;
    std::vector<uint8_t> scratch_;
};

} // namespace ruze
