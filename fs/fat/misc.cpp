// DOS dates and times against the kernel's seconds since 1970, and the fields of a directory
// entry that the core and both front ends fill the same way.
#include <tavek/msdos_fs.h>
#include <tavek/byteorder.h>
#include <tavek/time.h>
#include <tavek/export.h>

namespace {

// Days before each month of a common year; the month values 13, 14, 15 and 0 index zeros.
constexpr int day_n[16] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0, 0};

// Days from 1970 to 1980, and the first second of 1980.
constexpr long DAYS_1970_1980 = 3653;
constexpr time_t SECONDS_1980 = 315532800;

}  // namespace

extern "C" time_t fat_dos_to_unix_time(u16 time, u16 date) {
    int month = ((date >> 5) - 1) & 15;
    int year = date >> 9;
    long days = (date & 31) + day_n[month] - 1 + year / 4 + 365L * year + DAYS_1970_1980;
    if (!(year & 3) && month < 2) --days;
    return time_t(days * 86400 + (time >> 11) * 3600 + ((time >> 5) & 63) * 60 + 2 * (time & 31) +
                  sys_tz.tz_minuteswest * 60);
}

extern "C" void fat_date_unix2dos(time_t seconds, u16* time, u16* date) {
    long long s = (long long)seconds - sys_tz.tz_minuteswest * 60LL;
    if (s < SECONDS_1980) s = SECONDS_1980;
    *time = u16((s % 60) / 2 + (((s / 60) % 60) << 5) + (((s / 3600) % 24) << 11));
    long day = long(s / 86400) - (DAYS_1970_1980 - 1);
    long year = day / 365;
    if (day < year * 365 + (year + 3) / 4) --year;
    day -= year * 365 + (year + 3) / 4;
    int month;
    if (day == 59 && !(year & 3)) {
        month = 2;
        day = 28;  // the 29th, counted from 0
    } else {
        if (!(year & 3) && day >= 60) --day;
        for (month = 1; month < 12; ++month)
            if (day_n[month] > day) break;
        day -= day_n[month - 1];
    }
    *date = u16((day + 1) | (month << 5) | (year << 9));
}

extern "C" u32 fat_entry_cluster(super_block* sb, const fat_dir_entry* de) {
    u32 c = le16_to_cpu(de->first_cluster);
    if (FAT_SB(sb)->fat_width == 32) c |= u32(le16_to_cpu(de->first_cluster_high)) << 16;
    return c;
}

extern "C" void fat_set_entry_cluster(fat_dir_entry* de, u32 cluster) {
    de->first_cluster = cpu_to_le16(u16(cluster));
    de->first_cluster_high = cpu_to_le16(u16(cluster >> 16));
}

extern "C" void fat_stamp_entry(fat_dir_entry* de, time_t when, bool with_create) {
    u16 t, d;
    fat_date_unix2dos(when, &t, &d);
    de->write_time = cpu_to_le16(t);
    de->write_date = cpu_to_le16(d);
    if (with_create) {
        de->create_time = de->write_time;
        de->create_date = de->access_date = de->write_date;
    }
}

extern "C" void fat_rename_links(inode* old_dir, inode* new_dir, inode* target, bool is_dir, buffer_head* dotdot_bh,
                                 fat_dir_entry* dotdot) {
    if (target) {
        target->i_nlink--;
        target->i_ctime = xtime.tv_sec;
        mark_inode_dirty(target);
    }
    if (!is_dir) return;
    fat_set_entry_cluster(dotdot, new_dir->i_ino == MSDOS_ROOT_INO ? 0 : FAT_I(new_dir)->disk_start_cluster);
    fat_mark_buffer_dirty(new_dir->i_sb, dotdot_bh);
    old_dir->i_nlink--;
    mark_inode_dirty(old_dir);
    if (target) {
        target->i_nlink--;
    } else {
        new_dir->i_nlink++;
        mark_inode_dirty(new_dir);
    }
}

EXPORT_SYMBOL(fat_date_unix2dos);
