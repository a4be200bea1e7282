// The name tables behind the diagnostic printers.
#pragma once
#include <tavek/types.h>

struct scsi_asc_entry {
    u8 code;
    u8 qualifier;
    u16 device_types;  // not consulted
    const char* text;
};

struct scsi_asc_range {
    u8 code;
    u8 low;
    u8 high;
    const char* format;
};

extern const char* const* const scsi_opcode_groups[8];
extern const char* const scsi_status_names[32];
extern const char* const scsi_sense_key_names[16];
extern const scsi_asc_entry scsi_additional_sense[];
extern const scsi_asc_range scsi_additional_sense_ranges[];
extern const char* const scsi_one_byte_msgs[0x11];
extern const char* const scsi_two_byte_msgs[4];
extern const char* const scsi_extended_msgs[4];
extern const char* const scsi_host_byte_names[];
extern const char* const scsi_driver_byte_names[];
extern const char* const scsi_suggestion_names[];
