// Sequential files: /proc texts written a record at a time.
#pragma once

struct seq_file;

extern "C" {
// 0, or -1 when the buffer is full (the record is written again into a larger one).
int seq_printf(seq_file* m, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
}
