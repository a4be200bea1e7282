// The 53C9x core's saved data pointers: each command keeps its own, so that two LUNs of one
// target disconnected at once each resume where they were.
#include <tavek/ktest.h>
#include "drivers/scsi/esp.h"

namespace {

esp host;
Scsi_Cmnd lun0, lun1;

void at(Scsi_Cmnd& c, u32 lun, u32 ptr, u32 left) {
    c.target = 2;
    c.lun = lun;
    c.scratch.data_ptr = ptr;
    c.scratch.this_residual = left;
    c.scratch.sg_entry = ptr;
    c.scratch.sg_left = 0;
}

}  // namespace

KTEST(esp_pointers, two_luns_of_one_target_each_resume_their_own) {
    // LUN 1 saves its pointers and disconnects half way; LUN 0 is queued (its pointers saved
    // too) and moves some of its data.
    at(lun1, 1, 0x100800, 0x800);
    esp_pointers_save(&host, &lun1);
    at(lun0, 0, 0x200000, 0x1000);
    esp_pointers_save(&host, &lun0);
    lun0.scratch.data_ptr = 0x200400;
    // LUN 1 reselects: it goes on from its own saved place.
    lun1.scratch.data_ptr = 0;
    esp_pointers_restore(&host, &lun1);
    KT_EXPECT_EQ(lun1.scratch.data_ptr, 0x100800u);
    KT_EXPECT_EQ(lun1.scratch.this_residual, 0x800u);
    // And LUN 0, told to restore its pointers, goes back to its own start.
    esp_pointers_restore(&host, &lun0);
    KT_EXPECT_EQ(lun0.scratch.data_ptr, 0x200000u);
    KT_EXPECT_EQ(lun0.scratch.this_residual, 0x1000u);
}
