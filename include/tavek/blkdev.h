// What other layers read of the block-device registry.
#pragma once

extern "C" int get_blkdev_list(char* page);
