/*
 * Routes the filesystem's disk_* calls to block devices held in a table indexed by physical drive
 * number. Each call looks up its drive, passes the request on and turns the device's bool into a
 * status code, so a device must be attached before its drive is used. The devices share a 512-byte
 * sector and reject a range that runs past their end before touching any data. A counting device
 * can be put in front of another one to record the traffic.
 */
#include "fat/fat_host_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fat/fat_disk.h"

namespace fat_host {

namespace {
constexpr int kDrives = 4;
BlockDevice* g_dev[kDrives];

BlockDevice* dev(BYTE pdrv) { return pdrv < kDrives ? g_dev[pdrv] : nullptr; }
}  // namespace

// The table keeps a bare pointer and never frees it, so the device must outlive its attachment. A
// drive number of 4 or more is ignored.
void attach(uint8_t pdrv, BlockDevice* d) {
    if (pdrv < kDrives) g_dev[pdrv] = d;
}

bool MemoryDisk::read(uint64_t sector, uint8_t* buf, uint32_t count) {
    // The first test keeps the subtraction from wrapping, and subtracting avoids overflow in
    // sector + count. With 8 sectors, a request for 3 at sector 6 fails because 3 > 2.
    if (sector > sector_count() || count > sector_count() - sector) return false;
    memcpy(buf, data_.data() + sector * 512, (size_t)count * 512);
    return true;
}

bool MemoryDisk::write(uint64_t sector, const uint8_t* buf, uint32_t count) {
    if (read_only_) return false;
    if (sector > sector_count() || count > sector_count() - sector) return false;
    if (fail_after_ == 0) return false;
    // After fail_writes_after(2), two writes bring this to 0 and later ones fail. A negative value
    // never counts down, and writes refused above don't use up the budget.
    if (fail_after_ > 0) fail_after_--;
    memcpy(data_.data() + sector * 512, buf, (size_t)count * 512);
    return true;
}

FileDisk::~FileDisk() { close(); }

bool FileDisk::open(const std::string& path, bool writable, std::string* error) {
    close();
    fd_ = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
    if (fd_ < 0) {
        if (error) *error = path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        if (error) *error = path + ": " + strerror(errno);
        // Runs after the message is built, because closing may change errno.
        close();
        return false;
    }
    // A partial last sector is left out: 1300 bytes give 2 sectors.
    sectors_ = (uint64_t)st.st_size / 512;
    writable_ = writable;
    return true;
}

void FileDisk::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    sectors_ = 0;
}

bool FileDisk::read(uint64_t sector, uint8_t* buf, uint32_t count) {
    if (fd_ < 0 || sector > sectors_ || count > sectors_ - sector) return false;
    size_t len = (size_t)count * 512;
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd_, buf + done, len - done, (off_t)(sector * 512 + done));
        // Zero means the file ended early, for example because it shrank after opening.
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

bool FileDisk::write(uint64_t sector, const uint8_t* buf, uint32_t count) {
    if (fd_ < 0 || !writable_ || sector > sectors_ || count > sectors_ - sector) return false;
    size_t len = (size_t)count * 512;
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd_, buf + done, len - done, (off_t)(sector * 512 + done));
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// A read-only image has nothing to flush, so it succeeds without a system call.
bool FileDisk::sync() { return fd_ >= 0 && (!writable_ || fdatasync(fd_) == 0); }

bool CountingDisk::read(uint64_t sector, uint8_t* buf, uint32_t count) {
    read_calls++;
    sectors_read += count;
    return inner_->read(sector, buf, count);
}

// Counts are taken before forwarding, so failed writes are included.
bool CountingDisk::write(uint64_t sector, const uint8_t* buf, uint32_t count) {
    write_calls++;
    sectors_written += count;
    for (uint32_t i = 0; i < count; i++) writes_per_sector[sector + i]++;
    return inner_->write(sector, buf, count);
}

void CountingDisk::reset() {
    read_calls = write_calls = sync_calls = sectors_read = sectors_written = 0;
    writes_per_sector.clear();
}

uint32_t CountingDisk::max_writes_in(uint64_t first, uint64_t end) const {
    uint32_t m = 0;
    // The map is ordered by sector, so the scan starts at the first written sector in range.
    // Returns 0 if there is none.
    for (auto it = writes_per_sector.lower_bound(first);
         it != writes_per_sector.end() && it->first < end; ++it) {
        if (it->second > m) m = it->second;
    }
    return m;
}

}  // namespace fat_host

using fat_host::dev;

extern "C" {

DSTATUS disk_initialize(BYTE pdrv) { return disk_status(pdrv); }

DSTATUS disk_status(BYTE pdrv) {
    fat_host::BlockDevice* d = dev(pdrv);
    if (!d) return STA_NOINIT | STA_NODISK;
    return d->write_protected() ? STA_PROTECT : 0;
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    fat_host::BlockDevice* d = dev(pdrv);
    if (!d) return RES_NOTRDY;
    return d->read(sector, buff, count) ? RES_OK : RES_ERROR;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    fat_host::BlockDevice* d = dev(pdrv);
    if (!d) return RES_NOTRDY;
    if (d->write_protected()) return RES_WRPRT;
    return d->write(sector, buff, count) ? RES_OK : RES_ERROR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    fat_host::BlockDevice* d = dev(pdrv);
    if (!d) return RES_NOTRDY;
    switch (cmd) {
        case CTRL_SYNC:
            return d->sync() ? RES_OK : RES_ERROR;
        case GET_SECTOR_COUNT: {
            // LBA_t has 32 bits, so larger counts are capped; a plain cast would turn 2^32 sectors
            // into 0.
            uint64_t n = d->sector_count();
            *(LBA_t*)buff = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : (LBA_t)n;
            return RES_OK;
        }
        case GET_SECTOR_SIZE:
            *(WORD*)buff = 512;
            return RES_OK;
        case GET_BLOCK_SIZE:
            *(DWORD*)buff = 1;
            return RES_OK;
        default:
            return RES_PARERR;
    }
}

}  // extern "C"
