// Disk traffic of the filesystem over an in-memory disk, counted with the
// counting disk wrapper: a 16 MiB sequential write and read in 64 KiB chunks
// (sectors written per data sector, disk calls), and 2000 small files made in
// one folder (most writes of any one sector for one file).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_host_disk.h"

namespace {

// The partition made below takes kDiskSectors - 2048 = 1048576 sectors of 512 bytes; the other
// 2048 leave room outside it.
constexpr uint32_t kDiskSectors = 2048 + 1048576;  // 512 MiB volume

// A formatted, mounted drive 0 for one benchmark run. The counting disk holds a pointer to the
// memory disk, so mem is declared first and destroyed last.
struct Volume {
    std::unique_ptr<fat_host::MemoryDisk> mem;
    std::unique_ptr<fat_host::CountingDisk> counting;
    FATFS fs;
    explicit Volume(BYTE fmt) {
        mem = std::make_unique<fat_host::MemoryDisk>(kDiskSectors);
        counting = std::make_unique<fat_host::CountingDisk>(mem.get());
        // FatFs reaches the disk through drive 0, so attaching comes before partitioning,
        // formatting and mounting.
        fat_host::attach(0, counting.get());
        BYTE work[512];
        LBA_t parts[4] = {kDiskSectors - 2048, 0, 0, 0};
        f_fdisk(0, parts, work);
        MKFS_PARM opt = {fmt, 0, 0, 0, 0};
        f_mkfs("0:", &opt, work, sizeof work);
        // The final 1 mounts at once; with 0 the volume would be read at the first file access,
        // inside the counted part.
        f_mount(&fs, "0:", 1);
    }
    ~Volume() {
        // FatFs keeps a pointer to fs, so it is unregistered before the object dies, and the disk
        // is detached after that.
        f_mount(nullptr, "0:", 0);
        fat_host::attach(0, nullptr);
    }
};

void BM_Sequential16MiB(benchmark::State& state) {
    Volume v(state.range(0) ? FM_EXFAT : FM_FAT32);
    std::vector<uint8_t> chunk(65536);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = (uint8_t)(i * 31);
    constexpr uint64_t kData = 16u << 20;
    double per_block = 0, wcalls = 0, rcalls = 0, rper_block = 0;
    for (auto _ : state) {
        // Starting from zero here also drops the traffic of the previous pass's f_unlink.
        v.counting->reset();
        FIL f;
        f_open(&f, "0:/big.bin", FA_WRITE | FA_CREATE_ALWAYS);
        for (uint64_t done = 0; done < kData; done += chunk.size()) {
            UINT bw;
            f_write(&f, chunk.data(), (UINT)chunk.size(), &bw);
        }
        // Closing writes out cached data and the directory entry, so the counters are read only
        // afterwards.
        f_close(&f);
        // 16 MiB is 32768 sectors; 32800 sectors written would give about 1.001, the excess being
        // filesystem overhead.
        per_block = (double)v.counting->sectors_written / (kData / 512);
        wcalls = (double)v.counting->write_calls;
        v.counting->reset();
        f_open(&f, "0:/big.bin", FA_READ);
        UINT br;
        // 256 full chunks are read, then a read of zero bytes ends the loop.
        do {
            f_read(&f, chunk.data(), (UINT)chunk.size(), &br);
        } while (br);
        f_close(&f);
        rper_block = (double)v.counting->sectors_read / (kData / 512);
        rcalls = (double)v.counting->read_calls;
        f_unlink("0:/big.bin");
    }
    // The four counters hold the last pass's figures, not an average.
    state.counters["blocks_written_per_data_block"] = per_block;
    state.counters["write_calls"] = wcalls;
    state.counters["blocks_read_per_data_block"] = rper_block;
    state.counters["read_calls"] = rcalls;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kData * 2);
}
BENCHMARK(BM_Sequential16MiB)->Arg(0)->Arg(1)->ArgName("exfat")->Unit(benchmark::kMillisecond);

void BM_SmallFiles2000(benchmark::State& state) {
    Volume v(state.range(0) ? FM_EXFAT : FM_FAT32);
    std::vector<uint8_t> data(4096, 0xA5);
    uint32_t worst = 0;
    uint64_t writes = 0;
    int round = 0;
    for (auto _ : state) {
        // A new folder per pass keeps FA_CREATE_NEW from meeting names that already exist.
        std::string dir = "0:/d" + std::to_string(round++);
        f_mkdir(dir.c_str());
        for (int i = 0; i < 2000; i++) {
            // Resetting for each file makes the maximum below belong to one file; the f_mkdir
            // traffic is dropped too.
            v.counting->reset();
            std::string p = dir + "/small file " + std::to_string(i) + ".bin";
            FIL f;
            f_open(&f, p.c_str(), FA_WRITE | FA_CREATE_NEW);
            UINT bw;
            // Sizes run from 1024 to at most 4095 bytes, within the 4096-byte buffer: i = 83 gives
            // 4095, i = 84 wraps to 1060.
            f_write(&f, data.data(), 1024 + (UINT)(i * 37) % 3072, &bw);
            f_close(&f);
            uint32_t m = v.counting->max_writes_in(0, ~0ull);
            if (m > worst) worst = m;
            writes += v.counting->write_calls;
        }
    }
    state.counters["max_metadata_writes_per_file"] = worst;
    state.counters["write_calls_per_file"] = (double)writes / (2000.0 * (double)state.iterations());
}
BENCHMARK(BM_SmallFiles2000)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("exfat")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
