/* The device layer's /proc/net texts as a program reads them: each file whole, then again in
   small reads (the offset-and-length convention must give the same text), printed between
   markers for the host's parser of their formats; and the net.core tunables' defaults. */
#include <procfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tavektest.h>

static char whole[16384], pieces[16384];

static void show(const char* path) {
    int n = proc_read_file(path, whole, sizeof whole);
    CHECK(path, n >= 0);
    if (n < 0) return;
    for (int chunk = 1; chunk <= 97; chunk += 16) {
        int m = proc_read_chunked(path, pieces, sizeof pieces, chunk);
        CHECK_INT("same length in small reads", m, n);
        CHECK("same text in small reads", m == n && !memcmp(whole, pieces, (size_t)n));
    }
    printf("--- begin %s\n%s--- end %s\n", path, whole, path);
}

static void tunable(const char* name, long want) {
    char path[96], text[32];
    snprintf(path, sizeof path, "/proc/sys/net/core/%s", name);
    int n = proc_read_file(path, text, sizeof text);
    CHECK(path, n > 0);
    long got = -1;
    if (n > 0) got = strtol(text, 0, 10);
    CHECK_INT(name, got, want);
}

int main(void) {
    show("/proc/net/dev");
    show("/proc/net/softnet_stat");
    show("/proc/net/dev_mcast");
    tunable("hot_list_length", 128);
    tunable("netdev_max_backlog", 300);
    tunable("dev_weight", 64);
    tunable("no_cong", 20);
    tunable("lo_cong", 100);
    tunable("mod_cong", 290);
    tunable("message_cost", 500);
    tunable("message_burst", 5000);
    return tt_done();
}
