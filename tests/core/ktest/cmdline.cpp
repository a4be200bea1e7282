// Splitting the command line into boot options, the first program's environment and its
// arguments, and the order of the boot-option table.
#include <tavek/ktest.h>
#include <tavek/kernel.h>
#include <tavek/init.h>
#include <tavek/string.h>
#include <tavek/console.h>

namespace {

// Parses a copy of the line with the built-in argument and environment lists, then puts
// back everything the handlers of the line may have changed.
struct parsed_line {
    // A writable copy, because the parser takes a plain char pointer and the tests pass string
    // literals. The strcpy below has no bound, so a test line may hold at most 255 characters.
    char line[256];
    // Ten pointers, not the strings behind them. The sizeof in each memcpy comes from these
    // arrays, so init_argv and init_envp must have at least ten entries.
    const char* argv_saved[10];
    const char* envp_saved[10];
    char* command_saved;
    int level_saved;
    int delay_saved;
    unsigned long shift_saved;

    // Saving has to come before the clearing and the parse, or the destructor would put back
    // values this line had already changed.
    explicit parsed_line(const char* text) {
        memcpy(argv_saved, init_argv, sizeof argv_saved);
        memcpy(envp_saved, init_envp, sizeof envp_saved);
        command_saved = init_command;
        level_saved = console_level();
        delay_saved = panic_reboot_delay;
        shift_saved = profile_shift;
        // Slot 0 keeps the built-in "init", and the next loop keeps two environment strings. That
        // is why an empty line still counts one argument and two environment entries.
        for (int i = 1; i < 10; ++i) init_argv[i] = nullptr;
        for (int i = 2; i < 10; ++i) init_envp[i] = nullptr;
        // Cleared so that a test sees just its own line's command. The levels, delay and shift are
        // not cleared, so tests compare an untouched one with the saved field.
        init_command = nullptr;
        strcpy(line, text);
        command_line_parse(line);
    }
    // Runs at the end of the scope. Objects alive together are undone newest first, so the oldest
    // one puts back the original state.
    ~parsed_line() {
        memcpy(init_argv, argv_saved, sizeof argv_saved);
        memcpy(init_envp, envp_saved, sizeof envp_saved);
        init_command = command_saved;
        console_level() = level_saved;
        panic_reboot_delay = delay_saved;
        profile_shift = shift_saved;
    }
};

// The list must end in a null pointer. Built-in entries are counted too.
int count(const char* const* list) {
    int n = 0;
    while (list[n]) ++n;
    return n;
}

}

// "a" and "b" are dropped when "init=" is met, so "c" lands in slot 1 and the count is 2 with
// "init".
KTEST(cmdline, init_word_drops_earlier_arguments) {
    parsed_line p("a b init=/bin/x c");
    KT_EXPECT_STREQ(init_command, "/bin/x");
    KT_EXPECT_EQ(count(init_argv), 2);
    KT_EXPECT_STREQ(init_argv[0], "init");
    KT_EXPECT_STREQ(init_argv[1], "c");
}

// "rox" and "debugger" merely begin with the options "ro" and "debug", so they stay arguments.
// With "init" that makes three.
KTEST(cmdline, options_taken_and_exact_words) {
    parsed_line p("root=/dev/sda1 ro rox rw rootfstype=ext2 debugger quiet");
    KT_EXPECT_EQ(count(init_argv), 3);
    KT_EXPECT_STREQ(init_argv[1], "rox");
    KT_EXPECT_STREQ(init_argv[2], "debugger");
    KT_EXPECT_EQ(count(init_envp), 2);  // "root=" and "rootfstype=" were taken
    KT_EXPECT_EQ(console_level(), 4);
}

// A word with an equals sign goes to the environment, quotes included, and a space inside quotes
// does not split it. "TERM=vt100" is added after the built-in TERM and does not replace it.
KTEST(cmdline, environment_words_and_quotes) {
    parsed_line p("foo=\"a b\" bar TERM=vt100 x=\"open y");
    KT_EXPECT_EQ(count(init_envp), 5);
    KT_EXPECT_STREQ(init_envp[0], "HOME=/");
    KT_EXPECT_STREQ(init_envp[1], "TERM=tavek");
    KT_EXPECT_STREQ(init_envp[2], "foo=\"a b\"");
    KT_EXPECT_STREQ(init_envp[3], "TERM=vt100");
    KT_EXPECT_STREQ(init_envp[4], "x=\"open y");  // an unclosed quote runs to the end
    KT_EXPECT_EQ(count(init_argv), 2);
    KT_EXPECT_STREQ(init_argv[1], "bar");
}

KTEST(cmdline, argument_limit_stops_the_parse) {
    parsed_line p("1 2 3 4 5 6 7 8 9 debug panic=5");
    // "init" and the words 1 to 8 fill nine slots. The word 9 finds no room, and slot 9 stays null
    // to end the list.
    KT_EXPECT_EQ(count(init_argv), 9);
    KT_EXPECT_STREQ(init_argv[8], "8");
    KT_EXPECT_EQ(console_level(), p.level_saved);  // "debug" came after the ninth argument
    KT_EXPECT_EQ(panic_reboot_delay, p.delay_saved);
}

KTEST(cmdline, environment_limit_stops_the_parse) {
    parsed_line p("a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 arg");
    // Two built-in strings and a to g make nine. "h=8" ends the parse, so "arg" never becomes an
    // argument.
    KT_EXPECT_EQ(count(init_envp), 9);
    KT_EXPECT_STREQ(init_envp[8], "g=7");
    KT_EXPECT_EQ(count(init_argv), 1);
}

KTEST(cmdline, empty_words_and_empty_line) {
    parsed_line p("a  b ");
    // The double and the trailing space add no empty arguments: just "init", "a" and "b" are
    // there.
    KT_EXPECT_EQ(count(init_argv), 3);
    KT_EXPECT_STREQ(init_argv[2], "b");

    // Built while p is still alive: it saves the state p left and gives it back before p restores
    // its own.
    parsed_line q("");
    KT_EXPECT_EQ(count(init_argv), 1);
    KT_EXPECT_EQ(count(init_envp), 2);
}

KTEST(cmdline, handlers_of_the_core) {
    {
        // The later word wins: "quiet" sets 4, then "debug" sets 10. The next block swaps them and
        // ends at 4.
        parsed_line p("quiet debug");
        KT_EXPECT_EQ(console_level(), 10);
    }
    {
        parsed_line p("debug quiet panic=0x10 profile=2");
        KT_EXPECT_EQ(console_level(), 4);
        KT_EXPECT_EQ(panic_reboot_delay, 16);
        KT_EXPECT_EQ(profile_shift, 2);
    }
    {
        parsed_line p("panic=abc profile=");
        // Without digits the panic value reads as 0, whereas an empty profile value leaves the
        // shift alone.
        KT_EXPECT_EQ(panic_reboot_delay, 0);
        KT_EXPECT_EQ(profile_shift, p.shift_saved);
        KT_EXPECT_EQ(count(init_argv) + count(init_envp), 3);  // both were still taken
    }
}

// A shift of 32 or more, or a negative one, was taken and the profile shifted by it.
KTEST(cmdline, profile_shift_outside_1_to_31_leaves_profiling_off) {
    // The last row shows that a bad shift resets an earlier good one: 2 is set first, then 99
    // turns it to 0.
    const struct {
        const char* line;
        unsigned long shift;
    } cases[] = {
        {"profile=1", 1}, {"profile=31", 31}, {"profile=32", 0}, {"profile=40", 0},
        {"profile=-1", 0}, {"profile=0", 0},  {"profile=2 profile=99", 0},
    };
    for (auto& c : cases) {
        parsed_line p(c.line);
        KT_EXPECT_EQ(profile_shift, c.shift);
    }
}

KTEST(cmdline, ide_words_only_for_the_empty_prefix) {
    // Every "ide" and "hd" word is the IDE parser's, a bad one too; "hd=" is left to others.
    parsed_line p("hdq=cdrom ide9=noprobe hd hd1 hd=x other");
    // "hd=x" joins the two built-in strings; the four words before it leave no trace in either
    // list.
    KT_EXPECT_EQ(count(init_envp), 3);
    KT_EXPECT_EQ(count(init_argv), 2);
    KT_EXPECT_STREQ(init_argv[1], "other");
}

// Entries are compared by position, so adding an option means inserting its prefix at the right
// place here and raising both 33s.
KTEST(cmdline, option_table_order) {
    static const char* const prefixes[] = {
        "profile=",     "debug",          "quiet",          "noinitrd",     "load_ramdisk=",
        "ro",           "rw",             "root=",          "rootflags=",   "rootfstype=",
        "prompt_ramdisk=", "ramdisk_start=", "l2cr=",       "panic=",       "console=",
        "reserve=",     "memfrac=",       "lockd.udpport=", "lockd.tcpport=", "parport=",
        "ramdisk=",     "ramdisk_size=",  "ramdisk_blocksize=", "max_loop=", "",
        "scsi_logging=", "scsihosts=",    "max_scsi_luns=", "wd33c93",      "video=",
        "netdev=",      "ether=",         "53c7xx=",
    };
    KT_EXPECT_EQ(__setup_end - __setup_start, 33);
    // The smaller of the two lengths, so a table of another size is read neither past its own end
    // nor past the prefixes.
    int n = min<int>(__setup_end - __setup_start, 33);
    for (int i = 0; i < n; ++i) KT_EXPECT_STREQ(__setup_start[i].prefix, prefixes[i]);
    // Entries 30 and 31 are "netdev=" and "ether=", two names for one handler.
    KT_EXPECT(__setup_start[30].handler == __setup_start[31].handler);
}

// "rootflags=noatime" also starts with "ro", which stands earlier in the table. The refusal by
// that handler must not end the search, or the later "rootflags=" entry would never be reached.
// "rox" finds no taker and gives 0.
KTEST(cmdline, lookup_continues_past_a_refusing_handler) {
    char ro[] = "ro", rox[] = "rox", flags[] = "rootflags=noatime";
    KT_EXPECT_EQ(boot_option_lookup(ro), 1);
    KT_EXPECT_EQ(boot_option_lookup(rox), 0);
    KT_EXPECT_EQ(boot_option_lookup(flags), 1);
}
