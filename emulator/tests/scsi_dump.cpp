// Dumps what each SCSI unit of a machine answers through the test host, as hex, for an
// independent decoder: per unit its INQUIRY, READ CAPACITY and MODE SENSE(6) data, and the
// sense data after a READ past its end (or of its medium-error block), each with the CDB
// that asked for it. Lines: "KIND ID LUN CDB-HEX DATA-HEX".
// usage: emu_scsi_dump RUZE-OPTIONS...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "scsi_test_host_port.h"

using namespace ruze;

namespace {

std::string hex(const std::vector<uint8_t>& b, size_t n) {
    std::string s;
    char two[4];
    for (size_t i = 0; i < n && i < b.size(); i++) {
        snprintf(two, sizeof two, "%02x", b[i]);
        s += two;
    }
    return s;
}

void line(const char* kind, unsigned id, unsigned lun, const std::vector<uint8_t>& cdb, const std::vector<uint8_t>& data) {
    printf("%s %u %u %s %s\n", kind, id, lun, hex(cdb, cdb.size()).c_str(), data.empty() ? "-" : hex(data, data.size()).c_str());
}

} // namespace

int main(int argc, char** argv) {
    ScsiTestPort p(std::vector<std::string>(argv + 1, argv + argc));
    if (!p.error.empty()) {
        fprintf(stderr, "emu_scsi_dump: %s\n", p.error.c_str());
        return 2;
    }
    ScsiBus& bus = *p.m->scsi_buses().at(0);
    for (unsigned id = 0; id < ScsiBus::max_ids; id++) {
        ScsiTarget* t = bus.target(id);
        for (unsigned lun = 0; t && lun < ScsiTarget::max_luns; lun++) {
            if (!t->unit(lun)) continue;
            auto ask = [&](const char* kind, std::vector<uint8_t> cdb, uint32_t length) {
                ScsiOutcome r = p.command(id, lun, cdb, length);
                if (r.result != scsi_test_host::result_ok) {
                    fprintf(stderr, "emu_scsi_dump: %s of %u/%u ended with result %u\n", kind, id, lun, r.result);
                    exit(1);
                }
                r.data.resize(r.transferred);
                line(kind, id, lun, cdb, r.data);
                return r;
            };
            ask("inquiry", {0x12, 0, 0, 0, 255, 0}, 255);
            // A disc just loaded meets its unit attention here, not in what is dumped.
            p.command(id, lun, {0x00, 0, 0, 0, 0, 0}, 0, false, {}, scsi_test_host::control_irq_enable);
            ScsiOutcome cap = ask("capacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
            ask("mode-sense", {0x1a, 0, 0x3f, 0, 255, 0}, 255);
            // Past the end, or the block a medium-error switch names when there is one.
            uint32_t last = cap.data.size() >= 4 ? uint32_t(cap.data[0]) << 24 | cap.data[1] << 16 | cap.data[2] << 8 | cap.data[3] : 0;
            uint32_t block = last + 1;
            for (const ScsiDriveConfig& d : p.m->config().scsi_drives)
                if (d.bus == 0 && d.id == id && d.lun == lun && d.unit.medium_error_block) block = uint32_t(*d.unit.medium_error_block);
            std::vector<uint8_t> read = {0x28, 0, uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block), 0, 0, 1, 0};
            ScsiOutcome r = p.command(id, lun, read, 512, false, {}, scsi_test_host::control_irq_enable);
            if (r.status != 0x02) continue;   // an empty CD-ROM tray answers the READ CAPACITY already
            ask("sense", {0x03, 0, 0, 0, 64, 0}, 64);
        }
    }
    return 0;
}
