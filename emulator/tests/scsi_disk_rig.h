// A small fixed disk for the host-chip tests: 64 blocks, each filled with its own number,
// as unit 0 of a target at id 0 on the bus.
#pragma once
#include <cstring>
#include <memory>
#include <vector>
#include "board/atapi_disk.h"
#include "backend/disk_image.h"
#include "scsi/scsi_target.h"

namespace ruze {

inline std::unique_ptr<AtapiDisk> attach_numbered_disk(ScsiBus& bus, Timeline& timeline,
                                                       const ScsiTargetConfig& config = {}) {
    AtapiDiskConfig c;
    c.fixed = true;
    auto disk = std::make_unique<AtapiDisk>(c, timeline);
    auto image = DiskImage::in_memory(64);
    std::vector<uint8_t> b(512);
    for (uint64_t n = 0; n < 64; n++) {
        memset(b.data(), int(n), b.size());
        image->write(n, 1, b.data());
    }
    disk->set_disk(std::move(image), false);
    auto t = std::make_unique<ScsiTarget>(0, config, timeline);
    t->set_unit(0, disk.get(), ScsiUnitConfig{});
    bus.attach(std::move(t));
    return disk;
}

} // namespace ruze
