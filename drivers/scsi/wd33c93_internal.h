// Between the WD33C93 core's files: debug flags, level-2 steps, the options and the tables.
#pragma once
#include "wd33c93.h"

#define WD33C93_VERSION "1.25"
#define WD33C93_DATE "09/Jul/1997"

enum : u8 { DB_QUEUE = 0x04, DB_EXECUTE = 0x08, DB_INTR = 0x10, DB_TRANSFER = 0x20, DB_SYNC = 0x01, DB_MASK = 0x3F };
enum : u8 { L2_NONE = 1, L2_SELECT = 2, L2_BASIC = 3, L2_DATA = 4, L2_RESELECT = 6 };
enum : u8 { D_DMA_OFF = 0, D_DMA_RUNNING = 1 };

extern scsi_host* wd33c93_instance_list;

u8 wd33c93_round_period(int period);
u8 wd33c93_calc_sync_xfer(u8 period, u8 offset);
int wd33c93_sx_period(u8 row);
// The "wd33c93" boot option's values for the next host to be set up.
void wd33c93_apply_options(scsi_host* host, WD33C93_hostdata* hd);
void wd33c93_print_setup_args();
extern "C" void wd33c93_chip_reset(const wd33c93_regs& r, WD33C93_hostdata* hd);
