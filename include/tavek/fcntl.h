// The fcntl commands.
#pragma once

// Numbers the fcntl commands as unsigned constants: 0 to 14 without a gap, then the lease and
// directory-notification commands from 1024.
enum : unsigned int {
    F_DUPFD = 0,
    F_GETFD = 1,
    F_SETFD = 2,
    F_GETFL = 3,
    F_SETFL = 4,
    F_GETLK = 5,
    F_SETLK = 6,
    F_SETLKW = 7,
    F_SETOWN = 8,
    F_GETOWN = 9,
    F_SETSIGNAL = 10,
    F_GETSIGNAL = 11,
    F_GETLK64 = 12,
    F_SETLK64 = 13,
    F_SETLKW64 = 14,
    F_SETLEASE = 1024,
    F_GETLEASE = 1025,
    F_DIRNOTIFY = 1026,
};
