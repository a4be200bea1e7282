// The diagnostic printers: commands, sense data and bus messages in words.
#include <tavek/ktest.h>
#include "scsi_fixture.h"

// The opcode's top three bits, its group, decide how many bytes follow in the text: 0x02 is group
// 0 and shows five, 0x28 group 1 and nine, 0x60 group 3 and eleven.
KTEST(scsi_print, commands) {
    struct {
        u8 cdb[10];
        const char* text;
    } cases[] = {
        {{0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}, "Read (10) 00 00 00 10 00 00 00 08 00 \n"},
        {{0x02, 1, 2, 3, 4, 5}, "UNKNOWN(0x02) 01 02 03 04 05 \n"},
        {{0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "RESERVED(0x60) 00 00 00 00 00 00 00 00 00 00 00 \n"},
        {{0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "VENDOR SPECIFIC(0xc0) 00 00 00 00 00 00 00 00 00 \n"},
        {{0x12, 0, 0, 0, 0xff, 0}, "Inquiry 00 00 00 ff 00 \n"},
    };
    for (auto& c : cases) {
        // A 12-byte CDB for group 3 reads past the ten bytes given: copy into room.
        u8 cdb[16] = {};
        memcpy(cdb, c.cdb, sizeof c.cdb);
        // Made right before the call: the record starts at the log position of its construction,
        // and all text since then is compared.
        log_since log;
        print_command(cdb);
        KT_EXPECT_STREQ(log.get(), c.text);
    }
}

KTEST(scsi_print, sense_in_words) {
    u8 sense[64] = {0x70, 0, 6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x02};
    log_since a;
    print_sense_data("sd", sense, make_dev(8, 0));
    KT_EXPECT_STREQ(a.get(), "Current sd08:00: sense key Unit Attention\n"
                             "Additional sense indicates Scsi bus reset occurred\n");
    // Code 0x40: both texts of qualifier 0, then the range row.
    sense[2] = 4;
    sense[12] = 0x40;
    sense[13] = 0x00;
    log_since b;
    print_sense_data("sd", sense, make_dev(8, 0));
    KT_EXPECT(b.has("Additional sense indicates Ram failure (0)\n"));
    sense[13] = 0x85;
    log_since c;
    print_sense_data("sd", sense, make_dev(8, 0));
    KT_EXPECT(c.has("Additional sense indicates Diagnostic failure on component (85)\n"));
    // A valid information field and a short additional length.
    u8 info[64] = {0xF0, 0, 3, 0, 0, 0x12, 0x34, 5, 0, 0, 0, 0, 0x11, 0};
    // Bit 7 of 0xF0 marks bytes 3 to 6 as valid, here 0x1234. The additional length 5 ends the
    // data after 8 + 5 = 13 bytes, so the qualifier in byte 13 lies outside and no additional
    // sense line is expected.
    log_since d;
    print_sense_data("sd", info, make_dev(8, 1));
    KT_EXPECT_STREQ(d.get(), "Info fld=0x1234, Current sd08:01: sense key Medium Error\n");
}

KTEST(scsi_print, messages_and_result_bytes) {
    // The period byte counts in 4 ns steps: 0x19 is 25, so 100 ns. The return value is the
    // message's length, two header bytes and three of body.
    const u8 sdtr[] = {0x01, 0x03, 0x01, 0x19, 0x0F};
    log_since a;
    KT_EXPECT_EQ(print_msg(sdtr), 5);
    KT_EXPECT_STREQ(a.get(), "Synchronous Data Transfer Request period = 100 ns, offset = 15");
    const u8 identify[] = {0xC3};
    log_since b;
    KT_EXPECT_EQ(print_msg(identify), 1);
    KT_EXPECT_STREQ(b.get(), "Identify disconnect allowed lun 3 ");
    const u8 tag[] = {0x20, 0x05};
    KT_EXPECT_EQ(print_msg(tag), 2);
    const u8 reserved[] = {0x40};
    KT_EXPECT_EQ(print_msg(reserved), 0);
    log_since c;
    // In driver byte 0x28 the low nibble 8 has no name, while the high nibble carries the
    // suggestion.
    print_driver_byte_name(0x28000000);
    print_host_byte_name(0x000C0000);
    KT_EXPECT_STREQ(c.get(), "Driverbyte=0x28(invalid,SUGGEST_ABORT) Hostbyte=0x0cis invalid ");
}
