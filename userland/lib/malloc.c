/* malloc over the program break, in power-of-two classes of 16 bytes to 64 KB with a free
   list each; larger blocks are anonymous mappings of their own. */
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <stdint.h>
#include <unistd.h>
#include <sys/mman.h>

#define MIN_SHIFT 4
#define MAX_SHIFT 16
#define ARENA_STEP 65536
#define PAGE 4096
#define BLOCK_MAGIC 0x7a11c0deu
#define FREE_MAGIC 0x0f4eeb10u

struct block {
    /* realloc derives the usable room from this, and free the class or the length to unmap. */
    size_t size;       /* class size or mapping length, header included */
    unsigned magic;
    unsigned mapped;
    unsigned spare;
};
/* Keeps user memory 16-byte aligned, as doubles and the stack want. */
_Static_assert(sizeof(struct block) == 16, "block header");

struct free_block {
    struct block head;
    struct free_block* next;
};

/* Indexed by shift, so bins[7] lists free 128-byte blocks; entries below MIN_SHIFT stay empty. */
static struct free_block* bins[MAX_SHIFT + 1];
/* The unused part of the arena runs from here to arena_end; both start null, so the first request
   finds no room. */
static char* arena_cur;
static char* arena_end;

/* The smallest shift whose power of two holds total: 116 gives 7, for 128 bytes. */
static int class_of(size_t total) {
    int shift = MIN_SHIFT;
    while (((size_t)1 << shift) < total) ++shift;
    return shift;
}

static void* fresh_mapping(size_t len) {
    void* p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? NULL : p;
}

static char* arena_take(size_t size) {
    if ((size_t)(arena_end - arena_cur) < size) {
        size_t step = size > ARENA_STEP ? size : ARENA_STEP;
        char* more = sbrk((long)step);
        if (more == (char*)-1) {
            /* When the break cannot move, the arena goes on in an anonymous mapping instead. */
            more = fresh_mapping(step);
            if (!more) return NULL;
        }
        /* A break that moved on from where we stopped simply continues the arena. */
        if (more != arena_end) arena_cur = more;
        arena_end = more + step;
    }
    char* p = arena_cur;
    arena_cur += size;
    return p;
}

/* Builds the message by hand on the stack, because the heap can no longer be relied on. The text
   stops at 60 bytes and the address and newline add 12, so it fits in msg. */
static __noreturn void heap_misuse(const char* what, void* p) {
    char msg[80];
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    for (const char* t = "malloc: "; *t; ++t) msg[n++] = *t;
    for (const char* t = what; *t && n < 60; ++t) msg[n++] = *t;
    msg[n++] = ' ';
    msg[n++] = '0';
    msg[n++] = 'x';
    for (int i = 28; i >= 0; i -= 4) msg[n++] = hex[((uintptr_t)p >> i) & 15];
    msg[n++] = '\n';
    write(2, msg, n);
    abort();
}

/* Steps back one header from the user pointer and checks its magic. A second free is recognised
   only while the block still waits on its free list, since malloc marks it live again. */
static struct block* header_of(void* p) {
    struct block* b = (struct block*)p - 1;
    if (b->magic == FREE_MAGIC) heap_misuse("double free of", p);
    if (b->magic != BLOCK_MAGIC) heap_misuse("bad pointer", p);
    return b;
}

void* malloc(size_t size) {
    /* Keeps the header addition and the page rounding below from wrapping around. */
    if (size > SIZE_MAX / 2) {
        errno = ENOMEM;
        return NULL;
    }
    size_t total = size + sizeof(struct block);
    struct block* b;
    if (total > ((size_t)1 << MAX_SHIFT)) {
        /* A request for 65521 bytes totals 65537 with its header, too big for the last class, and
           rounds up to 17 pages, 69632 bytes. */
        size_t len = (total + PAGE - 1) & ~(size_t)(PAGE - 1);
        b = fresh_mapping(len);
        if (!b) {
            errno = ENOMEM;
            return NULL;
        }
        b->size = len;
        b->mapped = 1;
    } else {
        int c = class_of(total);
        if (bins[c]) {
            b = &bins[c]->head;
            bins[c] = bins[c]->next;
        } else {
            b = (struct block*)arena_take((size_t)1 << c);
            if (!b) {
                errno = ENOMEM;
                return NULL;
            }
            /* Set only for new blocks; one from a bin still has its size from the first time. */
            b->size = (size_t)1 << c;
        }
        b->mapped = 0;
    }
    b->magic = BLOCK_MAGIC;
    return b + 1;
}

void free(void* p) {
    if (!p) return;
    struct block* b = header_of(p);
    if (b->mapped) {
        b->magic = 0;
        /* A mapped block goes straight back to the kernel and never enters a bin. */
        munmap(b, b->size);
        return;
    }
    struct free_block* f = (struct free_block*)b;
    /* The size is an exact power of two here, so this finds the class malloc used. */
    int c = class_of(b->size);
    b->magic = FREE_MAGIC;
    f->next = bins[c];
    bins[c] = f;
}

void* calloc(size_t count, size_t size) {
    /* Dividing first detects a product that would wrap and yield too small a block. */
    if (size && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    void* p = malloc(count * size);
    /* Needed because a block reused from a bin still holds old contents. */
    if (p) memset(p, 0, count * size);
    return p;
}

void* realloc(void* p, size_t size) {
    if (!p) return malloc(size);
    if (size == 0) {
        free(p);
        return NULL;
    }
    struct block* b = header_of(p);
    size_t room = b->size - sizeof(struct block);
    /* Growth within the class and all shrinking stay in place: a block made for 100 bytes has 128
       - 16 = 112 usable. */
    if (size <= room) return p;
    void* q = malloc(size);
    /* The old block is untouched on failure and still belongs to the caller. */
    if (!q) return NULL;
    /* Copies the whole old room, as the size first asked for is not recorded; room is less than
       size here, so it fits. */
    memcpy(q, p, room);
    free(p);
    return q;
}
