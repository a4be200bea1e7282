/* Splitting a command line into words, quotes, variables and operators. */
#include "sh.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

/* Words are built into one arena; the line's words point into it. */
static char arena[SH_LINE_MAX * 2];
/* Each sh_parse_pipeline call sets this back to 0, so the argv and path pointers of the previous
   pipeline must not be used once the next parse starts. */
static size_t arena_used;

/* A full arena gives -1 and stores nothing; the closing zero of a word goes through here too. */
static int arena_put(char c) {
    if (arena_used >= sizeof arena) return -1;
    arena[arena_used++] = c;
    return 0;
}

/* A digit cannot begin a name, so "$1" finds no name and expand_var puts the '$' back, leaving
   "$1" as typed. */
static int is_name_char(char c, int first) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (!first && c >= '0' && c <= '9');
}

/* Expands the variable at *p (after the '$'); advances *p. */
static int expand_var(const char** p) {
    /* Gives 0, -1 when the arena is full, or -2 for a missing '}'. The value goes straight into
       the word being built: one with blanks stays a single word, and a '*' in it is stored plain,
       not as a glob mark. */
    const char* s = *p;
    char name[64];
    size_t n = 0;
    char number[16];
    const char* value = "";
    if (*s == '?') {
        snprintf(number, sizeof number, "%d", sh_last_status);
        value = number;
        s++;
    } else if (*s == '$') {
        snprintf(number, sizeof number, "%d", (int)getpid());
        value = number;
        s++;
    } else if (*s == '!') {
        if (sh_last_background) snprintf(number, sizeof number, "%d", (int)sh_last_background);
        else number[0] = 0;
        value = number;
        s++;
    } else {
        int braced = *s == '{';
        if (braced) s++;
        while (is_name_char(*s, n == 0) && n < sizeof name - 1) name[n++] = *s++;
        name[n] = 0;
        if (braced) {
            if (*s != '}') return -2;
            s++;
        }
        if (!n) {
            value = "$";
        } else {
            const char* v = sh_getvar(name);
            value = v ? v : "";
        }
    }
    *p = s;
    for (; *value; value++)
        if (arena_put(*value)) return -1;
    return 0;
}

/* Keeps argv ended by a null pointer, as execve needs; the array has one slot beyond SH_WORDS_MAX
   for it. The function is also handed to sh_glob_word as its way to add names. */
static int add_word(struct command* c, char* word) {
    if (c->argc >= SH_WORDS_MAX) return -1;
    c->argv[c->argc++] = word;
    c->argv[c->argc] = 0;
    return 0;
}

int sh_parse_pipeline(const char** text, struct pipeline* out) {
    memset(out, 0, sizeof *out);
    arena_used = 0;
    sh_glob_reset();
    struct pipeline* pl = out;
    struct command* cmd = &pl->cmds[0];
    pl->ncmds = 1;
    pl->then = JOIN_END;
    int pending_redirect = -1;  /* fd waiting for its path */
    int pending_flags = 0;
    const char* p = *text;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        /* '#' starts a comment only where a word could start; "a#b" stays one word. Moving to the
           end of the text makes the next call return 1. */
        if (!*p || *p == '#') {
            while (*p) p++;
            break;
        }
        char c = *p;
        if (c == '|' || c == '&' || c == ';') {
            if (pending_redirect >= 0) goto missing_path;
            enum joiner j;
            /* The doubled operators are tested first; otherwise "||" would be taken as two pipes
               and "&&" as a background mark. */
            if (c == '|' && p[1] == '|') { j = JOIN_OR; p += 2; }
            else if (c == '&' && p[1] == '&') { j = JOIN_AND; p += 2; }
            else if (c == '|') {
                p++;
                if (!cmd->argc) goto syntax;
                if (pl->ncmds >= SH_CMDS_MAX) goto too_many;
                /* A single '|' carries on in the same pipeline with a fresh command, while the
                   other operators end it. */
                cmd = &pl->cmds[pl->ncmds++];
                continue;
            } else if (c == '&') { j = JOIN_BACKGROUND; p++; }
            else { j = JOIN_SEQ; p++; }
            if (!cmd->argc) goto syntax;
            pl->then = j;
            break;
        }
        /* A 1 or 2 counts as a descriptor only at the start of a word and right before '>': "echo
           a2>f" passes "a2" and redirects descriptor 1. */
        if (c == '<' || c == '>' || ((c == '2' || c == '1') && p[1] == '>')) {
            if (pending_redirect >= 0) goto missing_path;
            int fd = c == '<' ? 0 : 1;
            if (c == '2') fd = 2;
            if (c == '1' || c == '2') p++;
            if (*p == '<') { pending_flags = O_RDONLY; p++; }
            else if (p[1] == '>') { pending_flags = O_WRONLY | O_CREAT | O_APPEND; p += 2; }
            else { pending_flags = O_WRONLY | O_CREAT | O_TRUNC; p++; }
            /* Checked before either kind of redirect is stored, as redirects has four slots. */
            if (cmd->nredirects >= 4) goto syntax;
            /* ">&N": a copy of descriptor N, no file. */
            if (pending_flags != O_RDONLY && *p == '&' && (p[1] >= '0' && p[1] <= '9') &&
                (!p[2] || strchr(" \t|&;<>", p[2]))) {
                /* With "2>&1" fd is 2 and p stands on '&', so from becomes '1' - '0' = 1 and no
                   path is awaited. */
                struct redirect* r = &cmd->redirects[cmd->nredirects++];
                r->fd = fd;
                r->path = 0;
                r->from = p[1] - '0';
                p += 2;
                continue;
            }
            pending_redirect = fd;
            continue;
        }
        /* A word: runs of plain text, quotes and variables up to a blank or operator. */
        char* word = arena + arena_used;
        int glob = 0;
        while (*p && *p != ' ' && *p != '\t' && !strchr("|&;<>", *p)) {
            if (*p == '\'') {
                const char* end = strchr(p + 1, '\'');
                if (!end) goto unbalanced;
                for (const char* q = p + 1; q < end; q++)
                    if (arena_put(*q)) goto too_long;
                p = end + 1;
            } else if (*p == '"') {
                p++;
                while (*p && *p != '"') {
                    if (*p == '$') {
                        p++;
                        int r = expand_var(&p);
                        if (r == -2) goto bad_subst;
                        if (r) goto too_long;
                    } else if (*p == '\\' && (p[1] == '"' || p[1] == '\\' || p[1] == '$')) {
                        /* Inside double quotes a backslash escapes only these three characters; in
                           "\n" both characters are kept. */
                        if (arena_put(p[1])) goto too_long;
                        p += 2;
                    } else if (arena_put(*p++)) {
                        goto too_long;
                    }
                }
                if (*p != '"') goto unbalanced;
                p++;
            } else if (*p == '\\' && p[1]) {
                if (arena_put(p[1])) goto too_long;
                p += 2;
            } else if (*p == '$') {
                p++;
                int r = expand_var(&p);
                if (r == -2) goto bad_subst;
                if (r) goto too_long;
            } else if (*p == '*' || *p == '?') {
                /* Marks stand in for unquoted wildcards only, so a '*' in quotes or after a
                   backslash remains an ordinary character. */
                glob = 1;
                if (arena_put(*p++ == '*' ? SH_GLOB_STAR : SH_GLOB_ONE)) goto too_long;
            } else if (arena_put(*p++)) {
                goto too_long;
            }
        }
        /* The word is ended even when nothing was put in it, so '' gives an empty argument. */
        if (arena_put(0)) goto too_long;
        if (pending_redirect >= 0) {
            /* A redirect path is not matched against file names: "> *.txt" opens a file called
               "*.txt". */
            sh_glob_unmark(word);
            struct redirect* r = &cmd->redirects[cmd->nredirects++];
            r->fd = pending_redirect;
            r->path = word;
            r->flags = pending_flags;
            pending_redirect = -1;
        } else {
            int r = glob ? sh_glob_word(cmd, word, add_word) : add_word(cmd, word);
            if (r == SH_GLOB_FAILED) return -1;
            if (r) goto too_long;
        }
    }
    *text = p;
    if (pending_redirect >= 0) goto missing_path;
    /* A trailing '|' leaves an empty last command, and "> f" alone has a redirect but no words;
       both are errors, while blank text gives 1 below. */
    if (!cmd->argc && (pl->ncmds > 1 || cmd->nredirects)) goto syntax;
    if (!cmd->argc) return 1;
    if ((pl->then == JOIN_AND || pl->then == JOIN_OR) && !*p) goto syntax;
    return 0;
unbalanced:
    fprintf(stderr, "sh: unbalanced quotes\n");
    return -1;
bad_subst:
    fprintf(stderr, "sh: bad substitution\n");
    return -1;
too_long:
    fprintf(stderr, "sh: command too long\n");
    return -1;
too_many:
    fprintf(stderr, "sh: too many commands in pipeline (at most %d)\n", SH_CMDS_MAX);
    return -1;
missing_path:
    fprintf(stderr, "sh: redirection without a file\n");
    return -1;
syntax:
    fprintf(stderr, "sh: syntax error\n");
    return -1;
}
