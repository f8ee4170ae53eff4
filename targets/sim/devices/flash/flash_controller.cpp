/*
 * Turns the firmware's register and memory writes into timed flash operations on a host array.
 * reg_write and mem_write check the locks and collect data, start() marks the controller busy and
 * schedules an event, and finish() changes the array or the stored option bytes when that event
 * fires. The array's pages are mapped twice from one file descriptor, writable for this class and
 * read-only at the device address, so firmware pointers see a finished operation without a copy.
 * Plain reads of guarded pages and reads through mem_read both end in check_read, which reports
 * corrupt quad-words. power_on resets the registers at each run start, while the array, the
 * corrupt list and the stored option bytes carry over.
 */
#include <fcntl.h>
#include <ll/flash.h>
#include <sim/cpu.h>
#include <sim/flash/flash_controller.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace sim::flash {
namespace {

constexpr uint32_t kRegWindow = 0x400;
constexpr uint32_t kIcacheWindow = 0x400;
constexpr uint32_t kEopie = 1u << 24;
// The control bits that write_cr copies from a written value. The start, option load and lock bits
// are not named here because write_cr treats each on its own, and a start request is acted on
// instead of being stored.
constexpr uint32_t kCrWritable = ll::FLASH_NSCR_PG | ll::FLASH_NSCR_PER | ll::FLASH_NSCR_PNB_MASK |
                                 ll::FLASH_NSCR_BKER | ll::FLASH_NSCR_BWR | kEopie | (1u << 25);

// Reads errno, so it has to be called straight after the failed system call. It aborts, so the
// constructor never carries on with a missing mapping.
[[noreturn]] void fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "sim flash: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::abort();
}

constexpr uint32_t kEccrOffset = 0x30;

}  // namespace

// A missing file ends the loop at once and gives an empty list, which means no corrupt quad-words.
std::vector<uint32_t> load_ecc_list(const std::string& image_path) {
    std::vector<uint32_t> list;
    std::ifstream in(image_path + ".ecc");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const unsigned long v = std::strtoul(line.c_str(), nullptr, 16);
        // Offsets past the array are dropped and the rest rounded down to their quad-word, so 1f
        // becomes 0x10.
        if (v < kFlashSize) list.push_back(static_cast<uint32_t>(v) & ~15u);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

bool save_ecc_list(const std::string& image_path, const std::vector<uint32_t>& offsets) {
    const std::string path = image_path + ".ecc";
    // No corrupt quad-words is stored as no file. The result of remove is ignored because the file
    // may not have existed.
    if (offsets.empty()) {
        std::remove(path.c_str());
        return true;
    }
    // The list is written beside the real file and renamed over it, so a failed write leaves the
    // old list in place. The inner block closes the stream before the rename.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (uint32_t o : offsets) {
            char line[16];
            std::snprintf(line, sizeof line, "%06x\n", static_cast<unsigned>(o));
            out << line;
        }
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void FlashController::mark_ecc_corrupt(uint32_t offset) {
    offset &= ~15u;
    // Inserting at the lower bound keeps the list sorted and free of duplicates, which the binary
    // search in check_read relies on.
    auto at = std::lower_bound(ecc_corrupt_.begin(), ecc_corrupt_.end(), offset);
    if (at == ecc_corrupt_.end() || *at != offset) ecc_corrupt_.insert(at, offset);
    // The guard makes plain pointer reads of this quad-word arrive in read_trap. Without it only
    // reads through mem_read would be checked.
    sim_read_trap_guard(kFlashBase + offset, 16, true);
}

bool FlashController::check_read(uint32_t offset, uint32_t bytes) {
    if (ecc_corrupt_.empty() || bytes == 0) return false;
    // The start is rounded down so that a read beginning inside a corrupt quad-word still finds
    // it. With 0x10 corrupt, 4 bytes at 0x1C search from 0x10 and hit, while 4 bytes at 0x0C end
    // at 0x10 and miss.
    auto at = std::lower_bound(ecc_corrupt_.begin(), ecc_corrupt_.end(), offset & ~15u);
    if (at == ecc_corrupt_.end() || *at >= offset + bytes) return false;
    // The first error is kept until the firmware clears ECCD; the NMI line
    // stays up as long as ECCD is set.
    if ((eccr_ & ll::FLASH_ECCR_ECCD) == 0) {
        const uint32_t bank = *at >= kFlashSize / 2 ? ll::FLASH_ECCR_BK_ECC : 0;
        // The address field counts quad-words within the bank. Offset 0x200010 lies in the upper
        // half, so the bank bit is set and the index is 0x10 >> 4 = 1.
        eccr_ = ll::FLASH_ECCR_ECCD | bank | ((*at % (kFlashSize / 2)) >> 4);
        sim_nmi_set_level(true);
    }
    return true;
}

void FlashController::read_trap(void* ctx, uint32_t address, uint32_t bytes) {
    // The trap delivers a device address, while check_read takes an offset into the array. The
    // result is not needed, since the error reaches the firmware through ECCR and the NMI.
    static_cast<FlashController*>(ctx)->check_read(address - kFlashBase, bytes);
}

FlashController::FlashController(FlashConfig config) : config_(std::move(config)) {
    if (config_.image_path.empty()) {
        // An anonymous memory file gives this case a descriptor too, so the second mapping below
        // works the same with or without an image.
        fd_ = memfd_create("t36-flash", 0);
        if (fd_ < 0) fail("cannot create", "memfd");
        if (ftruncate(fd_, kFlashSize) != 0) fail("cannot size", "memfd");
        array_ = static_cast<uint8_t*>(
            mmap(nullptr, kFlashSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
        if (array_ == MAP_FAILED) fail("cannot map", "memfd");
        // A new memory file reads as zeros, but erased flash reads as 0xFF.
        std::memset(array_, 0xFF, kFlashSize);
    } else {
        fd_ = open(config_.image_path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd_ < 0) fail("cannot open", config_.image_path);
        struct stat st {};
        if (fstat(fd_, &st) != 0) fail("cannot stat", config_.image_path);
        const off_t old_size = st.st_size;
        if (old_size != static_cast<off_t>(kFlashSize) && ftruncate(fd_, kFlashSize) != 0) {
            fail("cannot size", config_.image_path);
        }
        array_ = static_cast<uint8_t*>(
            mmap(nullptr, kFlashSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
        if (array_ == MAP_FAILED) fail("cannot map", config_.image_path);
        // A new or short image is erased beyond what it held.
        if (old_size < static_cast<off_t>(kFlashSize)) {
            // ftruncate extends a file with zeros, so the added part needs the erased value. A 1
            // MiB image keeps its first 1 MiB and gets 3 MiB of 0xFF.
            std::memset(array_ + old_size, 0xFF, kFlashSize - static_cast<size_t>(old_size));
        }
    }
    // The processor's view: the same pages, read-only, at the device address,
    // mapped in at once (the firmware reads flash through plain pointers; a
    // first touch of each page would otherwise fault on the host mid-run).
    void* at = reinterpret_cast<void*>(sim_mmio_window() + kFlashBase);
    // MAP_FIXED replaces whatever held this range of the window. MAP_SHARED on the same descriptor
    // is what makes changes through array_ visible here.
    mapped_ = static_cast<uint8_t*>(
        mmap(at, kFlashSize, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd_, 0));
    if (mapped_ == MAP_FAILED) fail("cannot map at the device address", config_.image_path);

    // Plain-pointer reads of pages with a corrupt quad-word are checked.
    sim_read_trap_map(kFlashBase, kFlashSize, read_trap, this);
    if (!config_.image_path.empty()) {
        // Loaded offsets go through mark_ecc_corrupt so that their pages are guarded as well as
        // listed.
        for (uint32_t offset : load_ecc_list(config_.image_path)) mark_ecc_corrupt(offset);
    }
    // Must be set before power_on, which loads the active option bytes from it.
    optr_stored_ = config_.optr;
    power_on();
    sim_mmio_map(ll::FLASH_R_BASE, kRegWindow, reg_read, reg_write, this);
    // NSSR changes only when an operation starts (a write) or ends (an event).
    sim_mmio_set_stable(ll::FLASH_R_BASE, [](void*, uint32_t offset, uint32_t) -> uint64_t {
        return offset == 0x20 ? UINT64_MAX : 0;
    });
    sim_mmio_map(kFlashBase, kFlashSize, mem_read, mem_write, this);
    sim_mmio_map(ll::ICACHE_BASE, kIcacheWindow, icache_read, icache_write, this);
    sim_on_run_start([](void* ctx) { static_cast<FlashController*>(ctx)->power_on(); }, this);
    sim_on_run_end([](void* ctx) { static_cast<FlashController*>(ctx)->flush(); }, this);
}

FlashController::~FlashController() {
    sim_remove_run_hooks(this);
    sim_read_trap_unmap(kFlashBase);
    sim_mmio_unmap(ll::ICACHE_BASE);
    sim_mmio_unmap(kFlashBase);
    sim_mmio_unmap(ll::FLASH_R_BASE);
    // Needs array_ still mapped, so it comes before the munmap below.
    flush();
    // Give the device addresses back to the reserved, inaccessible window.
    mmap(mapped_, kFlashSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
         -1, 0);
    munmap(array_, kFlashSize);
    close(fd_);
}

void FlashController::flush() {
    // An array without an image is not kept, so neither it nor its corrupt list is written out.
    if (config_.image_path.empty()) return;
    msync(array_, kFlashSize, MS_SYNC);
    save_ecc_list(config_.image_path, ecc_corrupt_);
}

void FlashController::power_on() {
    // A reset ends any operation: the array keeps what was completed.
    sr_ = 0;
    cr_ = ll::FLASH_NSCR_LOCK | ll::FLASH_NSCR_OPTLOCK;
    acr_ = 0;
    // Stored option bytes become active only here, so a change by OPTSTRT or set_stored_optr waits
    // for the next reset.
    optr_ = optr_stored_;
    key_step_ = 0;
    optkey_step_ = 0;
    key_fault_ = false;
    // Drops a partly filled programming unit; its words were only in unit_data_ and never reached
    // the array.
    unit_words_ = 0;
    unit_mask_ = 0;
    busy_ = false;
    icache_cr_ = 0;
    icache_sr_ = 0;
    eccr_ = 0;
}

// pending_ holds a single operation, so callers must check busy_ first, as write_cr and write_word
// do. The end time is fixed here from the current cycle.
void FlashController::start(FlashOperation::Kind kind, uint32_t address, uint64_t ns) {
    busy_ = true;
    sr_ |= ll::FLASH_NSSR_BSY;
    pending_ = FlashOperation{kind, address, sim_now(), sim_now() + sim_ns_to_cycles(ns), false};
    sim_event_schedule(pending_.end_cycle, finish, this);
}

// Runs at the operation's end cycle. Until then the array still holds the old contents, even
// though the firmware has already requested the change.
void FlashController::finish(void* ctx) {
    auto* self = static_cast<FlashController*>(ctx);
    FlashOperation& op = self->pending_;
    switch (op.kind) {
        case FlashOperation::PageErase: {
            const FlashWrite write{op.kind, op.address, nullptr, kFlashPageSize};
            // The listener is called with the old contents still in place, and again once the page
            // is erased.
            if (self->write_listener_) self->write_listener_(write, false);
            const uint32_t offset = op.address - kFlashBase;
            std::memset(self->array_ + offset, 0xFF, kFlashPageSize);
            auto& bad = self->ecc_corrupt_;
            bad.erase(std::remove_if(bad.begin(), bad.end(),
                                     [offset](uint32_t o) {
                                         // The first test keeps the unsigned subtraction from
                                         // wrapping for offsets below the page.
                                         return o >= offset && o - offset < kFlashPageSize;
                                     }),
                      bad.end());
            // The guard can go for the whole page because its corrupt entries have just been
            // removed.
            sim_read_trap_guard(op.address, kFlashPageSize, false);
            if (self->write_listener_) self->write_listener_(write, true);
            break;
        }
        case FlashOperation::QuadWord:
        case FlashOperation::Burst: {
            const uint32_t bytes = self->unit_words_ * 4;
            uint8_t* target = self->array_ + (op.address - kFlashBase);
            bool erased = true;
            // One byte that is not 0xFF rejects the whole unit, so a burst is programmed with all
            // 128 bytes or none.
            for (uint32_t i = 0; i < bytes; i++) erased = erased && target[i] == 0xFF;
            if (erased) {
                const FlashWrite write{op.kind, op.address, self->unit_data_, bytes};
                if (self->write_listener_) self->write_listener_(write, false);
                std::memcpy(target, self->unit_data_, bytes);
                if (self->write_listener_) self->write_listener_(write, true);
            } else {
                // Programming over data that is not erased: nothing written.
                self->sr_ |= ll::FLASH_NSSR_PROGERR;
                // Suppresses EOP below and is kept in the operation log.
                op.failed = true;
            }
            // Zero expected words tells write_word that the next word opens a new unit. This
            // happens after a failed unit as well.
            self->unit_words_ = 0;
            self->unit_mask_ = 0;
            break;
        }
        case FlashOperation::OptionProgram:
            self->optr_stored_ = self->optr_;
            break;
    }
    self->busy_ = false;
    self->sr_ &= ~ll::FLASH_NSSR_BSY;
    // EOPIE is tested when the operation ends, not when it was started.
    if (!op.failed && (self->cr_ & kEopie) != 0) self->sr_ |= ll::FLASH_NSSR_EOP;
    self->operations_.push_back(op);
}

void FlashController::write_cr(uint32_t value) {
    if ((cr_ & ll::FLASH_NSCR_LOCK) != 0) {
        // Locked: only the lock bits can be set again.
        return;
    }
    if ((value & ll::FLASH_NSCR_LOCK) != 0) {
        // When LOCK is written, the other bits of the value are ignored and the control bits keep
        // their earlier setting. Both key sequences start over, so each needs its first key again.
        cr_ = (cr_ & kCrWritable) | ll::FLASH_NSCR_LOCK | ll::FLASH_NSCR_OPTLOCK;
        key_step_ = 0;
        optkey_step_ = 0;
        return;
    }
    cr_ = (cr_ & ~kCrWritable) | (value & kCrWritable);
    // A write can set OPTLOCK but not clear it; clearing takes the two keys in OPTKEYR.
    if ((value & ll::FLASH_NSCR_OPTLOCK) != 0) cr_ |= ll::FLASH_NSCR_OPTLOCK;

    if ((value & ll::FLASH_NSCR_STRT) != 0) {
        // Tests the value just stored, so PER, the page number and STRT may arrive in one write.
        const bool erase = (cr_ & ll::FLASH_NSCR_PER) != 0;
        if (busy_ || !erase || (cr_ & ll::FLASH_NSCR_PG) != 0) {
            sr_ |= ll::FLASH_NSSR_PGSERR;
        } else {
            const uint32_t page = (cr_ & ll::FLASH_NSCR_PNB_MASK) >> ll::FLASH_NSCR_PNB_POS;
            const uint32_t bank = (cr_ & ll::FLASH_NSCR_BKER) != 0 ? 1 : 0;
            // Page 3 of the upper bank gives 0x08000000 + 0x200000 + 3 * 0x2000 = 0x08206000.
            const uint32_t address = kFlashBase + bank * (kFlashSize / 2) + page * kFlashPageSize;
            start(FlashOperation::PageErase, address, kFlashTiming.page_erase_ns);
        }
    }
    if ((value & ll::FLASH_NSCR_OPTSTRT) != 0) {
        // If STRT in the same write has just begun an erase, busy_ is already set and the option
        // request is refused.
        if (busy_ || (cr_ & ll::FLASH_NSCR_OPTLOCK) != 0) {
            sr_ |= ll::FLASH_NSSR_OPTWERR;
        } else {
            start(FlashOperation::OptionProgram, 0, kFlashTiming.option_program_ns);
        }
    }
    if ((value & ll::FLASH_NSCR_OBL_LAUNCH) != 0 && (cr_ & ll::FLASH_NSCR_OPTLOCK) == 0) {
        // Option load: the option bytes are reloaded by the reset it causes.
        sim_mmio_write(0xE000ED0Cu, 0x05FA0000u | (1u << 2), 4);
    }
}

void FlashController::write_word(uint32_t offset, uint32_t value) {
    const bool program = (cr_ & ll::FLASH_NSCR_PG) != 0 && (cr_ & ll::FLASH_NSCR_LOCK) == 0 &&
                         (cr_ & ll::FLASH_NSCR_PER) == 0;
    if (!program || busy_ || (offset & 3) != 0) {
        sr_ |= ll::FLASH_NSSR_PGSERR;
        return;
    }
    const uint32_t unit = (cr_ & ll::FLASH_NSCR_BWR) != 0 ? 128 : 16;
    // The unit size is a power of two, so the mask finds its start. Offset 0x94 belongs to the
    // quad-word at 0x90 or to the burst at 0x80.
    const uint32_t start_offset = offset & ~(unit - 1);
    // The first word fixes the unit's address and size until the unit is finished or a reset drops
    // it.
    if (unit_words_ == 0) {
        unit_words_ = unit / 4;
        unit_start_ = start_offset;
        unit_mask_ = 0;
        std::memset(unit_data_, 0xFF, sizeof(unit_data_));
        sr_ |= ll::FLASH_NSSR_WDW;
    } else if (start_offset != unit_start_ || unit_words_ != unit / 4) {
        // A word for another unit, or a change of BWR midway, is refused. The words gathered so
        // far stay and the unit can still be completed.
        sr_ |= ll::FLASH_NSSR_PGSERR;
        return;
    }
    const uint32_t index = (offset - unit_start_) / 4;
    std::memcpy(unit_data_ + index * 4, &value, 4);
    // Words may come in any order, and writing one twice replaces its data without counting it
    // again.
    unit_mask_ |= uint64_t{1} << index;
    // The mask is 64 bits wide so that a burst can form (1 << 32) - 1. A quad-word is full at 0xF.
    if (unit_mask_ == (uint64_t{1} << unit_words_) - 1) {
        sr_ &= ~ll::FLASH_NSSR_WDW;
        const bool burst = unit_words_ == 32;
        start(burst ? FlashOperation::Burst : FlashOperation::QuadWord, kFlashBase + unit_start_,
              burst ? kFlashTiming.burst_ns : kFlashTiming.quad_word_ns);
    }
}

uint32_t FlashController::reg_read(void* ctx, uint32_t offset, uint32_t) {
    auto* self = static_cast<FlashController*>(ctx);
    switch (offset) {
        case 0x00:
            return self->acr_;
        case 0x20:
            return self->sr_;
        case 0x28:
            return self->cr_;
        case 0x40:
            return self->optr_;
        case kEccrOffset:
            return self->eccr_;
        // Registers without a case here, the key registers among them, read as 0.
        default:
            return 0;
    }
}

void FlashController::reg_write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* self = static_cast<FlashController*>(ctx);
    switch (offset) {
        case 0x00:
            self->acr_ = value;
            break;
        case 0x08:  // NSKEYR
            // Keys count only while the controller is locked, and after a wrong one even the right
            // pair is ignored.
            if (self->key_fault_ || (self->cr_ & ll::FLASH_NSCR_LOCK) == 0) break;
            if (self->key_step_ == 0 && value == ll::FLASH_KEY1) {
                self->key_step_ = 1;
            } else if (self->key_step_ == 1 && value == ll::FLASH_KEY2) {
                self->key_step_ = 0;
                self->cr_ &= ~ll::FLASH_NSCR_LOCK;
            } else {
                // Also reached by the right keys in the wrong order or the first key sent twice.
                // Only power_on clears it.
                self->key_fault_ = true;
            }
            break;
        case 0x10:  // OPTKEYR
            // The controller itself must be unlocked before the option keys are looked at.
            if ((self->cr_ & ll::FLASH_NSCR_LOCK) != 0) break;
            if (self->optkey_step_ == 0 && value == ll::FLASH_OPTKEY1) {
                self->optkey_step_ = 1;
            } else if (self->optkey_step_ == 1 && value == ll::FLASH_OPTKEY2) {
                self->optkey_step_ = 0;
                self->cr_ &= ~ll::FLASH_NSCR_OPTLOCK;
            } else {
                // Unlike a wrong key in NSKEYR, this only restarts the sequence.
                self->optkey_step_ = 0;
            }
            break;
        case 0x20:  // NSSR: EOP and the error flags clear by writing 1
            self->sr_ &=
                ~(value & (ll::FLASH_NSSR_EOP | ll::FLASH_NSSR_ERRORS | ll::FLASH_NSSR_OPTWERR));
            break;
        case 0x28:
            self->write_cr(value);
            break;
        case 0x40:
            // Refused while busy because finish copies optr_ into the stored value at the end of
            // an option program.
            if ((self->cr_ & ll::FLASH_NSCR_OPTLOCK) == 0 && !self->busy_) self->optr_ = value;
            break;
        case kEccrOffset:  // ECCD clears by writing 1, and the NMI line drops
            if ((value & ll::FLASH_ECCR_ECCD) != 0 && (self->eccr_ & ll::FLASH_ECCR_ECCD) != 0) {
                self->eccr_ = 0;
                sim_nmi_set_level(false);
            }
            break;
        default:
            break;
    }
}

uint32_t FlashController::mem_read(void* ctx, uint32_t offset, uint32_t bytes) {
    auto* self = static_cast<FlashController*>(ctx);
    // An error does not stop the read; the array's bytes are returned either way.
    self->check_read(offset, bytes);
    uint32_t value = 0;
    std::memcpy(&value, self->array_ + offset, bytes);
    return value;
}

void FlashController::mem_write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes) {
    auto* self = static_cast<FlashController*>(ctx);
    if (bytes != 4) {
        // The controller takes whole words only.
        self->sr_ |= ll::FLASH_NSSR_SIZERR;
        return;
    }
    self->write_word(offset, value);
}

uint32_t FlashController::icache_read(void* ctx, uint32_t offset, uint32_t) {
    auto* self = static_cast<FlashController*>(ctx);
    switch (offset) {
        case 0x00:
            return self->icache_cr_;
        case 0x04:
            return self->icache_sr_;
        default:
            return 0;
    }
}

void FlashController::icache_write(void* ctx, uint32_t offset, uint32_t value, uint32_t) {
    auto* self = static_cast<FlashController*>(ctx);
    if (offset == 0x00) {
        // CACHEINV is not stored, so it reads back as 0 while the end flag is set in the same
        // write.
        self->icache_cr_ = value & ~ll::ICACHE_CR_CACHEINV;
        if ((value & ll::ICACHE_CR_CACHEINV) != 0) {
            self->icache_invalidations_++;
            self->icache_sr_ |= ll::ICACHE_SR_BSYENDF;
        }
    } else if (offset == 0x0C) {
        // The end flag clears by writing 1 to it.
        self->icache_sr_ &= ~(value & ll::ICACHE_SR_BSYENDF);
    }
}

}  // namespace sim::flash
