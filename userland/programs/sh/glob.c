/* Globbing: '*' and '?' in the last part of a word, matched against one directory's names. */
#include "sh.h"
#include <dirent.h>
#include <stdlib.h>
#include <string.h>

/* The names made for the current pipeline. */
static char pool[SH_LINE_MAX * 4];
static size_t pool_used;

void sh_glob_reset(void) { pool_used = 0; }

void sh_glob_unmark(char* w) {
    for (; *w; w++)
        if (*w == SH_GLOB_STAR) *w = '*';
        else if (*w == SH_GLOB_ONE) *w = '?';
}

/* One pass with a single point to come back to: a star only ever needs the latest one, so a
   pattern of many stars against a long name costs its lengths' product, not their power. */
static int match(const char* pat, const char* name) {
    const char* star = 0;
    const char* resume = 0;
    while (*name) {
        if (*pat == SH_GLOB_STAR) {
            star = ++pat;
            resume = name;
        } else if (*pat && (*pat == SH_GLOB_ONE || *pat == *name)) {
            pat++, name++;
        } else if (star) {
            pat = star;
            name = ++resume;
        } else {
            return 0;
        }
    }
    while (*pat == SH_GLOB_STAR) pat++;
    return !*pat;
}

static int by_name(const void* a, const void* b) {
    return strcmp(*(char* const*)a, *(char* const*)b);
}

int sh_glob_word(struct command* c, char* word, int (*add)(struct command*, char*)) {
    char* slash = strrchr(word, '/');
    const char* pattern = slash ? slash + 1 : word;
    size_t prefix = (size_t)(pattern - word);
    /* Only the last part is matched; a mark before it is typed text. */
    int marked = 0;
    for (size_t i = 0; i < prefix; i++) marked |= word[i] == SH_GLOB_STAR || word[i] == SH_GLOB_ONE;
    if (!strchr(pattern, SH_GLOB_STAR) && !strchr(pattern, SH_GLOB_ONE)) marked = 1;
    char dir[512];
    DIR* d = 0;
    if (!marked && prefix < sizeof dir) {
        if (!prefix) strcpy(dir, ".");
        else if (prefix == 1) strcpy(dir, "/");
        else {
            memcpy(dir, word, prefix - 1);
            dir[prefix - 1] = 0;
        }
        d = opendir(dir);
    }
    char* found[SH_WORDS_MAX + 1];
    int n = 0, overflow = 0;
    if (d) {
        struct dirent64* e;
        while ((e = readdir(d)) != 0) {
            if (e->d_name[0] == '.' && pattern[0] != '.') continue;
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            if (!match(pattern, e->d_name)) continue;
            size_t len = prefix + strlen(e->d_name) + 1;
            if (n > SH_WORDS_MAX || pool_used + len > sizeof pool) {
                overflow = 1;
                break;
            }
            char* w = pool + pool_used;
            memcpy(w, word, prefix);
            strcpy(w + prefix, e->d_name);
            pool_used += len;
            found[n++] = w;
        }
        closedir(d);
    }
    if (overflow) return -1;
    if (!n) {
        sh_glob_unmark(word);
        return add(c, word);
    }
    qsort(found, (size_t)n, sizeof found[0], by_name);
    for (int i = 0; i < n; i++)
        if (add(c, found[i])) return -1;
    return 0;
}
