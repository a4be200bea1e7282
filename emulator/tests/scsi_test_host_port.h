// The SCSI test host as a driver reaches it through the machine's bus: a command is the
// register writes, GO, the wait in virtual time for the interrupt, and the registers read back.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "board/machine.h"
#include "host/options.h"
#include "scsi/test_host.h"

namespace ruze {

struct ScsiOutcome {
    uint32_t result = ~0u, status = ~0u, transferred = 0, residual = 0, message = 0;
    std::vector<uint8_t> data;    // the buffer after the command
    std::vector<uint8_t> sense;   // SENSE_LEN bytes of autosense
    bool interrupt = false;       // INT2 rose, and only after GO returned
};

struct ScsiTestPort {
    std::unique_ptr<Machine> m;
    uint32_t base = 0;
    std::string error;
    static constexpr uint32_t buffer = 0x08100000;   // board RAM the tests use for DMA

    // A machine from ruze options (after an implied -kernel); `error` holds what failed.
    explicit ScsiTestPort(std::vector<std::string> args, unsigned board = 0) {
        RunOptions o;
        args.insert(args.begin(), {"-kernel", "k"});
        if ((error = parse_options(args, o)).empty()) {
            m = std::make_unique<Machine>(o.machine);
            error = m->attach_drives();
            unsigned seen = 0;
            for (auto& z : m->zorro())
                if (z->rom().manufacturer == scsi_test_host::manufacturer && seen++ == board) base = z->address();
            m->paula().write_intena(0xc008);
        }
    }
    uint32_t rd(uint32_t off) {
        uint64_t v = 0;
        m->bus.read(base + off, 4, v);
        return uint32_t(v);
    }
    void wr(uint32_t off, uint32_t v) { m->bus.write(base + off, 4, v); }
    // In steps, so that what an event schedules in turn comes in time too.
    void wait(Picoseconds dt) {
        for (Picoseconds step = 1'000'000; dt; dt -= std::min(dt, step)) {
            m->timeline.advance(std::min(dt, step));
            m->timeline.run_due();
        }
    }
    bool irq() const { return m->paula().intreqr() & int_ports; }
    // Until the board is no longer busy, at most `limit` of virtual time.
    bool wait_idle(Picoseconds limit = 5 * ps_per_second) {
        for (Picoseconds t = 0; t < limit; t += 10'000'000) {
            if (!(rd(scsi_test_host::reg_status) & scsi_test_host::status_busy)) return true;
            wait(10'000'000);
        }
        return false;
    }
    void put(uint32_t at, const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i < bytes.size(); i++) m->bus.write(at + uint32_t(i), 1, bytes[i]);
    }
    std::vector<uint8_t> get(uint32_t at, size_t n) {
        std::vector<uint8_t> b(n);
        for (size_t i = 0; i < n; i++) {
            uint64_t v = 0;
            m->bus.read(at + uint32_t(i), 1, v);
            b[i] = uint8_t(v);
        }
        return b;
    }
    // One command: `length` bytes at `buffer` (filled from `out` for a write).
    ScsiOutcome command(unsigned id, unsigned lun, std::vector<uint8_t> cdb, uint32_t length, bool write = false,
                        const std::vector<uint8_t>& out = {}, uint32_t control = 0x3) {
        using namespace scsi_test_host;
        ScsiOutcome r;
        wr(reg_control, control);
        wr(reg_int_ack, 0xf);
        m->paula().write_intreq(int_ports);
        wr(reg_target, id);
        wr(reg_lun, lun);
        wr(reg_cdb_len, uint32_t(cdb.size()));
        cdb.resize(16);
        for (unsigned i = 0; i < 16; i += 4)
            wr(reg_cdb + i, uint32_t(cdb[i]) << 24 | uint32_t(cdb[i + 1]) << 16 | uint32_t(cdb[i + 2]) << 8 | cdb[i + 3]);
        wr(reg_flags, write ? flags_data_out : 0);
        wr(reg_buf_addr, buffer);
        wr(reg_buf_len, length);
        put(buffer, write ? out : std::vector<uint8_t>(length, 0xee));
        wr(reg_go, 1);
        bool early = irq();
        if (!wait_idle()) return r;
        r.interrupt = !early && irq();
        r.result = rd(reg_result);
        r.status = rd(reg_scsi_status);
        r.message = rd(reg_message);
        r.transferred = rd(reg_transferred);
        r.residual = rd(reg_residual);
        r.data = get(buffer, length);
        uint32_t n = rd(reg_sense_len);
        for (uint32_t i = 0; i < n && i < sense_size; i++) {
            uint64_t v = 0;
            m->bus.read(base + reg_sense + i, 1, v);
            r.sense.push_back(uint8_t(v));
        }
        wr(reg_int_ack, int_command_done);
        return r;
    }
};

} // namespace ruze
