// Splitting the command line: boot options go to their handlers, "init=" names the first
// program, words with "=" become its environment and the rest its arguments.
#include <tavek/kernel.h>
#include <tavek/init.h>
#include <tavek/string.h>
#include <tavek/console.h>
#include <tavek/boot_options.h>

constexpr int MAX_INIT_ARGS = 8;
constexpr int MAX_INIT_ENVS = 7;

extern "C" {
constinit const char* init_argv[MAX_INIT_ARGS + 2] = {"init", nullptr};
constinit const char* init_envp[MAX_INIT_ENVS + 3] = {"HOME=/", "TERM=tavek", nullptr};
constinit char* init_command = nullptr;
constinit int panic_reboot_delay = 0;
}

extern "C" int __init boot_option_lookup(char* word) {
    for (const boot_option* o = __setup_start; o < __setup_end; ++o) {
        size_t n = strlen(o->prefix);
        if (!strncmp(word, o->prefix, n) && o->handler(word + n)) return 1;
    }
    return 0;
}

namespace {

// A word ends at the first blank outside a pair of double quotes; the quotes stay in it.
char* __init word_end(char* word) {
    char* quote = strchr(word, '"');
    char* blank = strchr(word, ' ');
    while (quote && blank && quote < blank) {
        char* close = strchr(quote + 1, '"');
        if (!close) return nullptr;
        quote = strchr(close + 1, '"');
        blank = strchr(close + 1, ' ');
    }
    return blank;
}

}

extern "C" void __init command_line_parse(char* line) {
    if (!*line) return;
    int args = 0, envs = 0;
    for (char* next = line; next;) {
        char* word = next;
        char* blank = word_end(word);
        if (blank) {
            *blank = 0;
            next = blank + 1;
        } else {
            next = nullptr;
        }

        if (!strncmp(word, "init=", 5)) {
            init_command = word + 5;
            args = 0;
            continue;
        }
        if (boot_option_lookup(word)) continue;
        if (strchr(word, '=')) {
            if (envs == MAX_INIT_ENVS) break;
            init_envp[2 + envs++] = word;
            continue;
        }
        if (args == MAX_INIT_ARGS) break;
        if (*word) init_argv[1 + args++] = word;
    }
    init_argv[1 + args] = nullptr;
    init_envp[2 + envs] = nullptr;
}

extern "C" {
constinit unsigned long profile_shift = 0;
constinit unsigned long profile_len = 0;
constinit unsigned long* profile_counts = nullptr;
}

namespace {

extern "C" int __init boot_option_not_built(const char* option) {
    printk("<4>Boot option %s ignored: not built into this kernel\n", option);
    return 1;
}

int __init profile_option(char* rest) {
    int shift;
    // The shift applies to a 32-bit address: outside 1..31 profiling stays off.
    if (get_option(&rest, &shift)) profile_shift = shift >= 1 && shift <= 31 ? unsigned(shift) : 0;
    return 1;
}

// Exact words only: "debugfoo" and "quietly" are not ours.
int __init debug_option(char* rest) {
    if (*rest) return 0;
    console_level() = 10;
    return 1;
}

int __init quiet_option(char* rest) {
    if (*rest) return 0;
    console_level() = 4;
    return 1;
}

int __init panic_option(char* rest) {
    panic_reboot_delay = int(simple_strtoul(rest, nullptr, 0));
    return 1;
}

}

BOOT_OPTION(01, "profile=", profile_option);
BOOT_OPTION(02, "debug", debug_option);
BOOT_OPTION(03, "quiet", quiet_option);
BOOT_OPTION(14, "panic=", panic_option);
