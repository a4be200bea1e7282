// The 53C9x accelerators' bounce for pieces at odd addresses: the engine gets an even
// address, a read comes back where it belongs (bytes the target did not send unchanged),
// and nothing is copied for a command that is no longer on the bus.
#include <tavek/ktest.h>
#include <tavek/string.h>
#include <asm/mmu.h>
#include "drivers/scsi/esp_amiga.h"

namespace {

esp_bounce bounce;
esp host;
Scsi_Cmnd on_bus, other;
u8 memory[32] __attribute__((aligned(4)));

u32 bus_of(u8* p) { return u32(iopa(reinterpret_cast<unsigned long>(p))); }
void fill() {
    for (unsigned i = 0; i < sizeof memory; i++) memory[i] = u8(0xa0 + i);
}

}  // namespace

KTEST(esp_bounce, odd_read_comes_back_in_place) {
    fill();
    host.current_SC = &on_bus;
    u32 got = esp_bounce_start(&bounce, &host, bus_of(memory + 1), 10, true);
    KT_EXPECT_EQ(got & 1, 0u);
    KT_EXPECT_EQ(got, bus_of(bounce.buffer));
    // The engine moved 4 of the 10 bytes before the target went on to status.
    memcpy(bounce.buffer, "\x11\x22\x33\x44", 4);
    esp_bounce_end(&bounce, &host);
    static const u8 want[12] = {0xa0, 0x11, 0x22, 0x33, 0x44, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};
    KT_EXPECT_EQ(memcmp(memory, want, sizeof want), 0);
    // A second end (the forget after the next selection) copies nothing again.
    memory[1] = 0;
    esp_bounce_end(&bounce, &host);
    KT_EXPECT_EQ(memory[1], 0);
}

KTEST(esp_bounce, nothing_for_a_command_gone_from_the_bus) {
    fill();
    host.current_SC = &on_bus;
    esp_bounce_start(&bounce, &host, bus_of(memory + 3), 8, true);
    memset(bounce.buffer, 0x55, 8);
    host.current_SC = &other;
    esp_bounce_end(&bounce, &host);
    KT_EXPECT_EQ(memory[3], 0xa3);
    KT_EXPECT_EQ(memory[10], 0xaa);
}

KTEST(esp_bounce, odd_write_sends_the_bytes_from_the_buffer) {
    fill();
    host.current_SC = &on_bus;
    u32 got = esp_bounce_start(&bounce, &host, bus_of(memory + 5), 7, false);
    KT_EXPECT_EQ(got, bus_of(bounce.buffer));
    KT_EXPECT_EQ(memcmp(bounce.buffer, memory + 5, 7), 0);
    memset(bounce.buffer, 0, 7);
    esp_bounce_end(&bounce, &host);
    KT_EXPECT_EQ(memory[5], 0xa5);   // a write leaves memory alone
}

KTEST(esp_bounce, even_pieces_go_straight_and_odd_ones_are_cut) {
    host.current_SC = &on_bus;
    KT_EXPECT_EQ(esp_bounce_start(&bounce, &host, bus_of(memory + 2), 8, true), bus_of(memory + 2));
    KT_EXPECT(bounce.target == nullptr);
    on_bus.scratch.this_residual = 100000;
    on_bus.scratch.data_ptr = bus_of(memory + 2);
    KT_EXPECT_EQ(esp_bounce_max_transfer(&bounce, &on_bus, 0x1000000), 100000);
    on_bus.scratch.data_ptr = bus_of(memory + 1);
    KT_EXPECT_EQ(esp_bounce_max_transfer(&bounce, &on_bus, 0x1000000), int(sizeof bounce.buffer));
    on_bus.scratch.this_residual = 9;
    KT_EXPECT_EQ(esp_bounce_max_transfer(&bounce, &on_bus, 0x1000000), 9);
}

namespace {

void engine_start(esp*, u32, bool) {}
esp_accel engine = {{}, engine_start};
esp accel_host;

}  // namespace

KTEST(esp_bounce, a_command_ended_mid_transfer_gets_no_copy_when_its_record_is_used_again) {
    fill();
    esp_accel_ops(&accel_host, &engine, {});
    Scsi_Cmnd cmd = {};
    accel_host.current_SC = &cmd;
    accel_host.ops.dma_init_read(&accel_host, bus_of(memory + 1), 10);
    memset(engine.bounce.buffer, 0x55, 10);
    // A bus reset ends the command before its data phase did; its buffer may be freed.
    accel_host.current_SC = nullptr;
    esp_unmap_buffers(&accel_host, &cmd);
    // The device's one command record carries the next request: selected, engine forgotten.
    accel_host.current_SC = &cmd;
    accel_host.ops.dma_forget(&accel_host);
    KT_EXPECT_EQ(memory[1], 0xa1);
    KT_EXPECT_EQ(memory[10], 0xaa);
}
