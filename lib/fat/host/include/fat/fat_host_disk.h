// Host implementations of the filesystem's disk functions: each physical
// drive number is served by a block device attached here. Devices: an image
// file, a buffer in memory, and a wrapper that counts what passes through
// (for benchmarks and for tests of the write discipline).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fat_host {

class BlockDevice {
  public:
    virtual ~BlockDevice() = default;
    // Whole sectors of 512 bytes; false on any error (including a range
    // outside the device).
    virtual bool read(uint64_t sector, uint8_t* buf, uint32_t count) = 0;
    virtual bool write(uint64_t sector, const uint8_t* buf, uint32_t count) = 0;
    virtual uint64_t sector_count() const = 0;
    virtual bool sync() { return true; }
    virtual bool write_protected() const { return false; }
};

// Serves disk_* calls for drive `pdrv` from `dev` (nullptr detaches; the
// drive then reports "not initialised").
void attach(uint8_t pdrv, BlockDevice* dev);

class MemoryDisk : public BlockDevice {
  public:
    explicit MemoryDisk(uint64_t sectors) : data_(sectors * 512, 0) {}
    explicit MemoryDisk(std::vector<uint8_t> bytes) : data_(std::move(bytes)) {
        data_.resize((data_.size() + 511) / 512 * 512);
    }
    bool read(uint64_t sector, uint8_t* buf, uint32_t count) override;
    bool write(uint64_t sector, const uint8_t* buf, uint32_t count) override;
    uint64_t sector_count() const override { return data_.size() / 512; }
    bool write_protected() const override { return read_only_; }
    void set_read_only(bool ro) { read_only_ = ro; }
    // Fails every write after `n` more successful ones (-1: never).
    void fail_writes_after(int64_t n) { fail_after_ = n; }
    std::vector<uint8_t>& bytes() { return data_; }

  private:
    std::vector<uint8_t> data_;
    bool read_only_ = false;
    int64_t fail_after_ = -1;
};

// An image file, read and written in place (sparse regions stay sparse
// unless written).
class FileDisk : public BlockDevice {
  public:
    FileDisk() = default;
    ~FileDisk() override;
    FileDisk(const FileDisk&) = delete;
    FileDisk& operator=(const FileDisk&) = delete;
    // Opens an existing image; false with a message in `error` on failure.
    bool open(const std::string& path, bool writable, std::string* error);
    void close();
    bool read(uint64_t sector, uint8_t* buf, uint32_t count) override;
    bool write(uint64_t sector, const uint8_t* buf, uint32_t count) override;
    uint64_t sector_count() const override { return sectors_; }
    bool sync() override;
    bool write_protected() const override { return !writable_; }

  private:
    int fd_ = -1;
    uint64_t sectors_ = 0;
    bool writable_ = false;
};

// Counts calls and sectors, and how often each sector was written.
class CountingDisk : public BlockDevice {
  public:
    explicit CountingDisk(BlockDevice* inner) : inner_(inner) {}
    bool read(uint64_t sector, uint8_t* buf, uint32_t count) override;
    bool write(uint64_t sector, const uint8_t* buf, uint32_t count) override;
    uint64_t sector_count() const override { return inner_->sector_count(); }
    bool sync() override {
        sync_calls++;
        return inner_->sync();
    }
    bool write_protected() const override { return inner_->write_protected(); }
    void reset();
    // Most writes of any one sector within [first, end) since the last reset.
    uint32_t max_writes_in(uint64_t first, uint64_t end) const;

    uint64_t read_calls = 0, write_calls = 0, sync_calls = 0;
    uint64_t sectors_read = 0, sectors_written = 0;
    std::map<uint64_t, uint32_t> writes_per_sector;

  private:
    BlockDevice* inner_;
};

}  // namespace fat_host
