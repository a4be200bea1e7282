// The DMA sound core's records as its machine drivers see them: the machine record a driver
// hands in, the core's state and its write queue of sample blocks.
#pragma once
#include <tavek/types.h>
#include <tavek/wait.h>

// Sample formats.
enum : int {
    AFMT_MU_LAW = 0x01,
    AFMT_A_LAW = 0x02,
    AFMT_U8 = 0x08,
    AFMT_S16_LE = 0x10,
    AFMT_S16_BE = 0x20,
    AFMT_S8 = 0x40,
    AFMT_U16_LE = 0x80,
    AFMT_U16_BE = 0x100,
};

struct tonebus_setting {
    s32 format;
    s32 stereo;
    s32 size;  // bits per sample
    s32 speed;
};
static_assert(sizeof(tonebus_setting) == 16);

struct tonebus_machine {
    const char* name;
    const char* name2;
    void (*open)();
    void (*release)();
    void* (*dma_alloc)(unsigned int size, int flags);
    void (*dma_free)(void* block, unsigned int size);
    int (*irqinit)();
    void (*irqcleanup)();
    void (*init)();
    void (*silence)();
    int (*setFormat)(int format);
    int (*setVolume)(int volume);
    void* unused_a;
    int (*setTreble)(int treble);
    void* unused_b;
    void (*play)();
    void* unused_c;
    void (*mixer_init)();
    int (*mixer_ioctl)(unsigned int cmd, unsigned long arg);
    int (*write_sq_setup)();
    void* unused_d;
    void* unused_e;
    int (*state_info)(char* buffer, size_t space);
    void* unused_f;
    s32 min_dsp_speed;
    s32 max_dsp_speed;
    s32 version;
    s32 hardware_afmts;
    s32 capabilities;
    tonebus_setting default_hard;
    tonebus_setting default_soft;
};
static_assert(sizeof(tonebus_machine) == 24 * 4 + 5 * 4 + 32);

// (user samples, count, block, bytes of the block used so far, bytes left in it) -> user
// bytes consumed, or -EFAULT.
using tonebus_translator = ssize_t (*)(const u8* user, size_t count, u8* block, ssize_t* used,
                                       ssize_t left);

struct tonebus_state {
    tonebus_machine mach;  // first: the driver copies its record here
    tonebus_setting hard;
    tonebus_setting soft;
    tonebus_setting dsp;
    tonebus_translator* trans_write;
    s32 volume_left;
    s32 volume_right;
    s32 treble;
    s32 minDev;  // 3: the DSP device is open
    s32 open_count;
    s32 dsp_minor;  // the device the core registered, -1 for none
};

struct tonebus_write_queue {
    u8** buffers;
    s32 max_count;
    s32 block_size;
    s32 front;
    s32 rear;
    s32 count;
    s32 rear_size;
    s32 active;  // bit 0 a block is loaded, bit 1 a block is playing
    wait_queue_head action_queue;
    wait_queue_head sync_queue;
    s32 syncing;
};

extern "C" {
extern tonebus_state tonebus;
extern tonebus_write_queue tonebus_write_sq;
extern const s8 tonebus_ulaw2dma8[256];
extern const s8 tonebus_alaw2dma8[256];
int tonebus_init();
void tonebus_deinit();
}
