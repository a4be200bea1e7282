#include "backend/disk_image.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ruze {

std::unique_ptr<DiskImage> DiskImage::open(const std::string& path, bool read_only, std::string& error) {
    int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        ::close(fd);
        return nullptr;
    }
    if (st.st_size < off_t(sector_size)) {
        error = path + ": smaller than one 512-byte sector";
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<DiskImage> d(new DiskImage);
    d->path_ = path;
    d->fd_ = fd;
    // A partial last sector is left out: the drive cannot address it.
    d->sectors_ = uint64_t(st.st_size) / sector_size;
    d->read_only_ = read_only;
    return d;
}

std::unique_ptr<DiskImage> DiskImage::in_memory(uint64_t sectors) {
    std::unique_ptr<DiskImage> d(new DiskImage);
    d->path_ = "(memory)";
    d->sectors_ = sectors;
    return d;
}

DiskImage::~DiskImage() {
    if (fd_ >= 0) ::close(fd_);
}

bool DiskImage::read(uint64_t lba, unsigned count, uint8_t* out) {
    if (lba > sectors_ || count > sectors_ - lba) return false;
    for (unsigned i = 0; i < count; i++) {
        uint8_t* dst = out + size_t(i) * sector_size;
        auto it = overlay_.find(lba + i);
        if (it != overlay_.end()) {
            memcpy(dst, it->second.data(), sector_size);
            continue;
        }
        if (fd_ < 0) {
            memset(dst, 0, sector_size);
            continue;
        }
        size_t done = 0;
        while (done < sector_size) {
            ssize_t n = pread(fd_, dst + done, sector_size - done, off_t((lba + i) * sector_size + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += size_t(n);
        }
    }
    return true;
}

bool DiskImage::write(uint64_t lba, unsigned count, const uint8_t* data) {
    if (lba > sectors_ || count > sectors_ - lba) return false;
    if (read_only_ || fd_ < 0) {
        for (unsigned i = 0; i < count; i++)
            overlay_[lba + i].assign(data + size_t(i) * sector_size, data + size_t(i + 1) * sector_size);
        return true;
    }
    size_t total = size_t(count) * sector_size, done = 0;
    while (done < total) {
        ssize_t n = pwrite(fd_, data + done, total - done, off_t(lba * sector_size + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

} // namespace ruze
