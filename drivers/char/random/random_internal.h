// What the files of the entropy pool share.
#pragma once
#include <tavek/random.h>
#include <tavek/wait.h>

// Defines the pool layout, extraction flags and shared state that the device, keyed-hash and pool
// code work on.
struct pool_description {
    int poolwords;
    int tap1, tap2, tap3, tap4, tap5;
};

struct entropy_pool {
    // Index of the word mixed last; it moves downwards and wraps, which needs poolwords to be a
    // power of two.
    unsigned add_ptr;
    // Credited bits, from 0 to poolwords * 32.
    int entropy_count;
    int input_rotate;
    // Bytes drawn since the last forced reseed.
    int extract_count;
    pool_description desc;
    // Owned by this struct; free_entropy_pool frees both.
    u32* pool;
};

enum : int { EXTRACT_USER = 1, EXTRACT_SECONDARY = 2 };

constexpr int PRIMARY_POOL_BYTES = 512;
constexpr int SECONDARY_POOL_BYTES = 128;
// Bytes given out per hash round, half of the 20-byte digest.
constexpr int EXTRACT_SIZE = 10;
constexpr int TMP_BUF_WORDS = 85;

extern "C" {
extern entropy_pool* random_state;
extern entropy_pool* sec_random_state;
extern int random_read_wakeup_thresh;
extern int random_write_wakeup_thresh;
extern wait_queue_head random_read_wait;
extern wait_queue_head random_write_wait;
extern int random_max_thresh;

entropy_pool* create_entropy_pool(int words);
void free_entropy_pool(entropy_pool* r);
void clear_entropy_pool(entropy_pool* r);
void pool_mix_words(entropy_pool* r, const u32* in, int nwords);
void credit_entropy_store(entropy_pool* r, int nbits);
ssize_t pool_extract(entropy_pool* r, void* buf, size_t nbytes, int flags);
void sha1_compress(u32 digest[5], const u32 block[16]);
void init_std_data(entropy_pool* r);
const pool_description* find_pool_description(int words);
int change_poolsize(int poolsize);
}
