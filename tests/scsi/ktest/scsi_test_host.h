// The test image's SCSI test host: registered before the root road when the board exists.
#pragma once

void scsi_test_host_boot();
