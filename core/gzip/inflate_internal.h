// What the RAM-disk gzip decoder shares between its parts: the decoder state, the decoding
// tables, the bit reader and the glue that feeds and drains it.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/ramdisk_gzip.h>

constexpr u32 GZIP_INPUT_SIZE = 4096;
constexpr u32 GZIP_WINDOW_SIZE = 32768;

// Operations of a `gz_table_entry`.
enum : u8 {
    GZ_OP_END_OF_BLOCK = 15,
    GZ_OP_LITERAL = 16,
    GZ_OP_INVALID = 99,
};
constexpr unsigned GZ_MAX_CODE_BITS = 16;
constexpr unsigned GZ_MAX_CODES = 288;

// Results of the block decoders and of `gz_table_build`.
enum : int {
    GZ_OK = 0,
    GZ_BAD_DATA = 1,  // also: an incomplete code set
    GZ_BAD_CODES = 2, // over-subscribed lengths, or a block type of 3
    GZ_NO_MEMORY = 3,
};

struct gz_table_entry {
    u8 op;
    u8 bits;
    union {
        u16 value;
        gz_table_entry* next;
    };
};
static_assert(sizeof(gz_table_entry) == 8);

// Where the glue reads and writes; null entries mean the read and write services.
struct gzip_descriptor_ops {
    long (*read)(int fd, void* buffer, u32 count);
    long (*write)(int fd, const void* buffer, u32 count);
};

struct gzip_state {
    u8* input;
    u32 input_size;
    u32 input_pos;
    u8* window;
    u32 window_pos;
    u32 bit_buffer;
    u32 bit_count;
    u32 crc;
    u32 output_count;
    u32 failed;
    int input_fd;
    int output_fd;
    // A refill found no data: the bytes handed out since are not the image's.
    u32 input_ended;
    // Table blocks handed out and not yet given back.
    u32 tables_live;
    const gzip_descriptor_ops* io;
    u32 crc_table[256];
};

extern "C" {
extern gzip_state gz_state;

extern const u16 gz_length_base[31];
extern const u8 gz_length_extra[31];
extern const u16 gz_distance_base[30];
extern const u8 gz_distance_extra[30];
extern const u8 gz_code_length_order[19];
extern const u16 gz_bit_mask[17];

int gzip_fill_input();
void gzip_flush_window();
void gzip_error(const char* message);
void* gzip_alloc(u32 size);
void gzip_free(void* block);

void gz_crc_table_make();
int gz_member_decode();
int gz_inflate();
int gz_block_decode(int* last);
int gz_block_stored();
int gz_block_fixed();
int gz_block_dynamic();
int gz_codes_decode(gz_table_entry* literals, gz_table_entry* distances, int literal_bits,
                    int distance_bits);
int gz_table_build(const u8* lengths, unsigned n, unsigned s, const u16* base, const u8* extra,
                   gz_table_entry** table, int* bits);
void gz_table_free(gz_table_entry* table);
}

// Taking one input byte; past the end every byte reads as 0xff.
inline u32 gz_input_byte() {
    if (gz_state.input_pos < gz_state.input_size) return gz_state.input[gz_state.input_pos++];
    return u32(gzip_fill_input()) & 0xff;
}

// The bit buffer, held in locals by the hot loops and written back around the glue.
struct gz_bits {
    u32 buffer;
    u32 count;

    static gz_bits load() { return {gz_state.bit_buffer, gz_state.bit_count}; }
    void store() const {
        gz_state.bit_buffer = buffer;
        gz_state.bit_count = count;
    }
    void need(u32 n) {
        while (count < n) {
            buffer |= gz_input_byte() << count;
            count += 8;
        }
    }
    u32 peek(u32 n) const { return buffer & gz_bit_mask[n]; }
    void drop(u32 n) {
        buffer >>= n;
        count -= n;
    }
    u32 take(u32 n) {
        need(n);
        u32 v = peek(n);
        drop(n);
        return v;
    }
};

// A literal or copied byte; a full window goes out before the next byte.
inline void gz_window_put(u32& pos, u8 byte) {
    gz_state.window[pos++] = byte;
    if (pos == GZIP_WINDOW_SIZE) {
        gz_state.window_pos = pos;
        gzip_flush_window();
        pos = 0;
    }
}
