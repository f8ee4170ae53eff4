/*
 * Models an SD or eMMC card whose blocks live in a memory-mapped image file. command() settles an
 * expired busy time and passes the command to the common, SD, application or eMMC handler, which
 * moves the card through its states. A read or write command only prepares a transfer; read_unit
 * or write_unit then moves one unit per call. Time comes in from the caller, so busy and power-up
 * periods end at the first call made late enough. Errors that have no response of their own wait
 * in sticky_errors_ for the next status.
 */
#include <fcntl.h>
#include <sim/sdcard/card.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim::sdcard {

// Numbers bits as the card standards do: bit 0 is the lowest bit of the last byte, so in a 16-byte
// register bits 127..120 are byte 0. Bits hi..lo are set or cleared one by one, which lets a field
// cross byte borders; value bits above the field's width are dropped.
void set_field(uint8_t* reg, size_t bytes, unsigned hi, unsigned lo, uint64_t value) {
    for (unsigned bit = lo; bit <= hi; ++bit) {
        const size_t byte = bytes - 1 - bit / 8;
        const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
        if ((value >> (bit - lo)) & 1u) {
            reg[byte] |= mask;
        } else {
            reg[byte] &= static_cast<uint8_t>(~mask);
        }
    }
}

// Collects the bits from hi down to lo, so the highest ends up on top. The loop tests before it
// decrements, which lets it finish at lo = 0 without the unsigned counter wrapping.
uint64_t get_field(const uint8_t* reg, size_t bytes, unsigned hi, unsigned lo) {
    uint64_t value = 0;
    for (unsigned bit = hi + 1; bit-- > lo;) {
        const size_t byte = bytes - 1 - bit / 8;
        value = (value << 1) | ((reg[byte] >> (bit % 8)) & 1u);
    }
    return value;
}

// Bitwise CRC with polynomial x^7 + x^3 + 1, starting at 0, highest bit first. The bytes 40 00 00
// 00 00 (command 0) give 0x4A, which is sent as 0x95 once shifted left with the end bit added.
uint8_t crc7(const uint8_t* data, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((data[i] >> bit) & 1u) != 0;
            const bool top = (crc & 0x40) != 0;
            crc = static_cast<uint8_t>((crc << 1) & 0x7F);
            if (in != top) crc ^= 0x09;
        }
    }
    return crc;
}

namespace {

// Blocks of a multi-block read brought into the host's cache ahead of the
// one being copied.
constexpr uint32_t kReadAhead = 2;

// Seals a 16-byte register: CRC7 of bits 127..8 in bits 7..1, end bit 1.
void seal(std::array<uint8_t, 16>& reg) {
    // Covers the first 15 bytes, so it has to run after the last field is set; a later change
    // would leave the CRC stale.
    reg[15] = static_cast<uint8_t>((crc7(reg.data(), 15) << 1) | 1u);
}

// The first character takes bits hi..hi-7 and each following one the next lower byte. Zero bytes
// are stored as spaces.
void put_chars(uint8_t* reg, unsigned hi, const char* text, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t c = static_cast<uint8_t>(text[i] != 0 ? text[i] : ' ');
        set_field(reg, 16, hi - 8 * i, hi - 8 * i - 7, c);
    }
}

}  // namespace

Card::Card(CardConfig config) : config_(std::move(config)) {
    if (!config_.image_path.empty()) {
        fd_ = ::open(config_.image_path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd_ < 0) throw std::runtime_error("cannot open card image " + config_.image_path);
        struct stat st {};
        ::fstat(fd_, &st);
        uint64_t blocks = config_.capacity_blocks;
        // Without a configured capacity the file's size decides, and a trailing part of a block is
        // not counted.
        if (blocks == 0) blocks = static_cast<uint64_t>(st.st_size) / kBlockSize;
        if (blocks == 0) throw std::runtime_error("card image is empty and no capacity given");
        if (static_cast<uint64_t>(st.st_size) < blocks * kBlockSize) {
            // Extends sparsely: the new blocks read as zeros and take no space.
            if (::ftruncate(fd_, static_cast<off_t>(blocks * kBlockSize)) != 0) {
                throw std::runtime_error("cannot size card image " + config_.image_path);
            }
        }
        // Provisional: build_registers may lower this to what the card's registers can express,
        // while the mapping keeps its full length.
        capacity_blocks_ = blocks;
        // Mapped: a block access is a copy, not a system call. A shared map
        // writes the file as pwrite would (the page cache is the file).
        map_bytes_ = static_cast<size_t>(blocks * kBlockSize);
        // With a private map the card's writes stay in this process's memory and are lost with it
        // unless save_image stores them; with a shared map they go to the image file itself.
        void* m = ::mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE,
                         config_.private_image ? MAP_PRIVATE : MAP_SHARED, fd_, 0);
        if (m == MAP_FAILED) throw std::runtime_error("cannot map card image");
        map_ = static_cast<uint8_t*>(m);
        // One flag per mapped block, set by poke, so that save_image knows which blocks differ
        // from the file.
        if (config_.private_image) written_.assign(blocks, 0);
    } else {
        throw std::runtime_error("card needs an image file");
    }
    build_registers();
    power_cycle();
}

Card::~Card() {
    if (map_ != nullptr) ::munmap(map_, map_bytes_);
    if (fd_ >= 0) ::close(fd_);
}

// Writes the image as the card sees it, the file plus this process's private changes, to a new
// file. It is refused for a shared image, which already has the changes in its own file.
bool Card::save_image(const std::string& path) const {
    if (!config_.private_image) return false;
    // Built beside the target and renamed at the end, so a failure midway leaves an existing file
    // at `path` untouched.
    const std::string tmp = path + ".tmp";
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return false;
    // Sets the full length up front, so holes that are never written, including one at the end,
    // read as zeros.
    bool ok = ::ftruncate(out, static_cast<off_t>(map_bytes_)) == 0;
    // The file's data extents as they are (holes stay holes), then the
    // blocks this process wrote.
    off_t at = 0;
    const off_t end = static_cast<off_t>(map_bytes_);
    while (ok && at < end) {
        off_t data = ::lseek(fd_, at, SEEK_DATA);
        // No data at or after this position: the rest of the image is a hole.
        if (data < 0 || data >= end) break;
        off_t hole = ::lseek(fd_, data, SEEK_HOLE);
        if (hole < 0 || hole > end) hole = end;
        loff_t in_off = data, out_off = data;
        size_t left = static_cast<size_t>(hole - data);
        while (ok && left > 0) {
            // May copy less than asked, hence the loop; it advances both offsets itself. Getting
            // nothing before the extent is complete counts as a failure.
            const ssize_t n = ::copy_file_range(fd_, &in_off, out, &out_off, left, 0);
            if (n <= 0) {
                ok = false;
                break;
            }
            left -= static_cast<size_t>(n);
        }
        at = hole;
    }
    for (size_t b = 0; ok && b < written_.size(); b++) {
        if (!written_[b]) continue;
        // Neighbouring written blocks go out together. For flags 1, 1, 0, 1 the first run covers
        // blocks 0 and 1 in one piece of 1024 bytes, and the second covers block 3.
        size_t run = 1;
        while (b + run < written_.size() && written_[b + run]) run++;
        const size_t bytes = run * kBlockSize;
        size_t done = 0;
        while (ok && done < bytes) {
            const ssize_t n = ::pwrite(out, map_ + b * kBlockSize + done, bytes - done,
                                       static_cast<off_t>(b * kBlockSize + done));
            if (n <= 0) ok = false;
            done += n > 0 ? static_cast<size_t>(n) : 0;
        }
        // The loop's own increment adds the last step.
        b += run - 1;
    }
    if (::close(out) != 0) ok = false;
    // Only a complete and successfully closed file may replace the target; otherwise the temporary
    // file is removed.
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// Decides whether command arguments are block numbers or byte addresses, and how the capacity is
// reported.
bool Card::high_capacity() const {
    return config_.kind == CardKind::Sdhc ||
           (config_.kind == CardKind::Emmc && config_.emmc_high_capacity);
}

// Fills the identification and capability registers from the configuration. The capacity has to be
// encoded in fields of limited width, so it may be rounded down, and capacity_blocks_ ends up as
// the size that the host works out from the registers.
void Card::build_registers() {
    const CardConfig& c = config_;
    cid_.fill(0);
    csd_.fill(0);
    uint8_t* cid = cid_.data();
    uint8_t* csd = csd_.data();
    uint64_t reported = capacity_blocks_;

    if (c.kind == CardKind::Emmc) {
        set_field(cid, 16, 127, 120, c.id.manufacturer_id);
        set_field(cid, 16, 113, 112, 1);  // BGA package
        set_field(cid, 16, 111, 104, static_cast<uint8_t>(c.id.oem_id[0]));
        put_chars(cid, 103, c.id.product_name, 6);
        set_field(cid, 16, 55, 48, c.id.revision);
        set_field(cid, 16, 47, 16, c.id.serial);
        set_field(cid, 16, 15, 12, c.id.month);
        // The year has four bits and wraps: 2024 is stored as 11, and 2012 as 15.
        set_field(cid, 16, 11, 8, (c.id.year - 2013) & 0xF);
    } else {
        set_field(cid, 16, 127, 120, c.id.manufacturer_id);
        put_chars(cid, 119, c.id.oem_id, 2);
        put_chars(cid, 103, c.id.product_name, 5);
        set_field(cid, 16, 63, 56, c.id.revision);
        set_field(cid, 16, 55, 24, c.id.serial);
        // Eight bits counted from 2000, with the month below the year; the eMMC layout above has
        // the month on top.
        set_field(cid, 16, 19, 12, c.id.year - 2000);
        set_field(cid, 16, 11, 8, c.id.month);
    }
    seal(cid_);

    auto small_capacity = [&](unsigned structure) {
        // (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN bytes, C_SIZE_MULT 7.
        unsigned bl_len = 9;
        while (bl_len < 11 && (capacity_blocks_ >> (bl_len)) > 4096) ++bl_len;
        // With C_SIZE_MULT at 7, a step is 512 * 2^bl_len bytes, which is 2^bl_len blocks of 512
        // bytes. For 4194304 blocks (2 GiB) a length of 9 would need 8192 steps, so bl_len becomes
        // 10 and 4096 steps fit.
        const uint64_t unit = 1ull << bl_len;  // blocks per C_SIZE step
        uint64_t steps = capacity_blocks_ / unit;
        // C_SIZE has 12 bits and holds steps - 1, so 4096 steps is the most it can express; blocks
        // beyond that are cut off.
        if (steps > 4096) steps = 4096;
        if (steps == 0) throw std::runtime_error("card image too small");
        // Blocks that do not fill a whole step are not offered to the host.
        reported = steps * unit;
        set_field(csd, 16, 127, 126, structure);
        set_field(csd, 16, 83, 80, bl_len);
        set_field(csd, 16, 73, 62, steps - 1);
        set_field(csd, 16, 49, 47, 7);
        set_field(csd, 16, 25, 22, bl_len);
    };

    switch (c.kind) {
        case CardKind::Sdsc:
            small_capacity(0);
            set_field(csd, 16, 119, 112, 0x26);
            set_field(csd, 16, 103, 96, 0x32);
            set_field(csd, 16, 95, 84, 0x5F5);
            set_field(csd, 16, 79, 79, 1);
            set_field(csd, 16, 61, 50, 0xF6F6 & 0xFFF);
            break;
        case CardKind::Sdhc: {
            // This layout counts in steps of 1024 blocks (512 KiB): 67108864 blocks (32 GiB) make
            // 65536 steps, stored as 65535. The field's 22 bits set the upper limit below.
            uint64_t steps = capacity_blocks_ / 1024;
            if (steps == 0) throw std::runtime_error("card image too small");
            if (steps > (1u << 22)) steps = 1u << 22;
            reported = steps * 1024;
            set_field(csd, 16, 127, 126, 1);
            set_field(csd, 16, 119, 112, 0x0E);
            set_field(csd, 16, 103, 96, 0x32);
            set_field(csd, 16, 95, 84, 0x5B5);
            set_field(csd, 16, 83, 80, 9);
            set_field(csd, 16, 69, 48, steps - 1);
            set_field(csd, 16, 25, 22, 9);
            break;
        }
        case CardKind::Emmc:
            if (c.emmc_high_capacity) {
                set_field(csd, 16, 127, 126, 3);
                set_field(csd, 16, 83, 80, 9);
                // The largest value sends the host to the sector count in EXT_CSD, where the real
                // capacity stands.
                set_field(csd, 16, 73, 62, 0xFFF);
                set_field(csd, 16, 49, 47, 7);
                set_field(csd, 16, 25, 22, 9);
                // The sector count has 32 bits, so a larger image is cut to what it can hold.
                reported = capacity_blocks_ > 0xFFFFFFFFull ? 0xFFFFFFFFull : capacity_blocks_;
            } else {
                small_capacity(3);
            }
            set_field(csd, 16, 125, 122, 4);
            set_field(csd, 16, 103, 96, 0x32);
            set_field(csd, 16, 95, 84, 0x0F5);
            break;
    }
    set_field(csd, 16, 46, 46, 1);
    set_field(csd, 16, 45, 39, 0x7F);
    set_field(csd, 16, 28, 26, 2);
    seal(csd_);
    // From here on the range checks of reads and writes agree with the registers. This must come
    // before the sector count is derived below.
    capacity_blocks_ = reported;

    scr_.fill(0);
    set_field(scr_.data(), 8, 59, 56, 2);  // physical layer version 2.00 and above
    set_field(scr_.data(), 8, 54, 52, high_capacity() ? 3 : 2);  // SD_SECURITY
    set_field(scr_.data(), 8, 51, 48, c.scr_4bit ? 0x5 : 0x1);   // SD_BUS_WIDTHS
    set_field(scr_.data(), 8, 47, 47, 1);                        // SD_SPEC3

    ext_csd_.fill(0);
    ext_csd_[160] = 0x03;  // PARTITIONING_SUPPORT
    ext_csd_[192] = 8;     // EXT_CSD_REV
    ext_csd_[194] = 2;     // CSD_STRUCTURE
    ext_csd_[196] = c.emmc_device_type;
    ext_csd_[200] = c.emmc_power_class_52;
    ext_csd_[201] = c.emmc_power_class_26;
    ext_csd_[238] = c.emmc_power_class_ddr52;
    ext_csd_[221] = 0x10;  // HC_WP_GRP_SIZE
    ext_csd_[224] = 0x01;  // HC_ERASE_GRP_SIZE
    ext_csd_[504] = 0x01;  // S_CMD_SET
    const uint32_t sec_count = high_capacity() ? static_cast<uint32_t>(capacity_blocks_) : 0;
    // Stored with the lowest byte first, unlike the other registers built here, whose highest bits
    // come first. Zero tells the host to use the CSD's size instead.
    for (int i = 0; i < 4; ++i) ext_csd_[212 + i] = static_cast<uint8_t>(sec_count >> (8 * i));
}

// Also serves as the reset by command 0. It drops the address, the selected bus mode and any
// transfer, but keeps the stored blocks, the counters and an armed fault, so a fault can be set up
// before the card is initialised.
void Card::power_cycle() {
    state_ = CardState::Idle;
    busy_until_ns_ = 0;
    power_up_started_ = false;
    app_next_ = false;
    if_cond_seen_ = false;
    sticky_errors_ = 0;
    switch_error_pending_ = false;
    rca_ = 0;
    block_len_ = kBlockSize;
    bus_width_ = 1;
    ddr_ = false;
    phase_ = DataPhase::None;
    ext_csd_[183] = 0;
    ext_csd_[185] = 0;
    ext_csd_[187] = 0;
}

void Card::set_present(bool present) {
    // Only a change from absent to present resets the card; reporting a present card as present
    // again does not disturb it.
    if (present && !present_) power_cycle();
    present_ = present;
    if (!present) {
        // In this state command() gives no answer at all. The next insertion takes the card back
        // to Idle.
        state_ = CardState::Inactive;
        phase_ = DataPhase::None;
    }
}

// The fault strikes once, after `after_blocks` further data units have passed: 0 hits the next
// unit, 2 lets two through and hits the third. Register reads such as the SCR count as units too.
// A new call replaces a fault still waiting.
void Card::arm_fault(FaultKind kind, uint64_t after_blocks) {
    fault_armed_ = true;
    fault_kind_ = kind;
    fault_countdown_ = after_blocks;
}

void Card::clear_faults() {
    fault_armed_ = false;
    corrupt_responses_ = 0;
}

// Ends a busy period lazily: nothing happens when the time runs out, so code that tests state_ has
// to call this first with the current time.
CardState Card::state(uint64_t now_ns) {
    if (state_ == CardState::Prg && now_ns >= busy_until_ns_) state_ = after_busy_;
    return state_;
}

// Tells how long repeated status commands with this argument would get the same answer, so that a
// polling host need not run each one. 0 means that the command has to be executed, UINT64_MAX that
// the answer holds until something else happens to the card.
uint64_t Card::status_repeats_until_ns(uint32_t argument) const {
    const bool addressed = (argument >> 16) == rca_ && rca_ != 0;
    // Each of these makes the next status special: an error is reported once and then cleared, a
    // pending application prefix is used up, and a response to be corrupted is counted down.
    if (!present_ || !addressed || app_next_ || sticky_errors_ != 0 || switch_error_pending_ ||
        corrupt_responses_ != 0) {
        return 0;
    }
    switch (state_) {
        case CardState::Idle:
        case CardState::Ready:
        case CardState::Ident:
        case CardState::Inactive:
            return 0;
        case CardState::Prg:
            // The state in the answer changes when the busy time ends.
            return busy_until_ns_;
        default:
            return UINT64_MAX;
    }
}

// Accounts for status commands answered without command(), so the totals match those of a host
// whose polls were all executed. Index 13 is SEND_STATUS.
void Card::count_repeated_status(uint64_t count) {
    counters_.commands += count;
    counters_.by_index[13] += count;
}

// Builds the status word and has side effects: accumulated errors are delivered once and then
// cleared. Calling it for any other purpose would hide an error from the host.
uint32_t Card::card_status(uint64_t now_ns, uint32_t extra) {
    uint32_t value = sticky_errors_ | extra;
    sticky_errors_ = 0;
    const CardState st = state(now_ns);
    if (switch_error_pending_ && st != CardState::Prg) {
        // A refused SWITCH shows once the card has finished with it.
        value |= status::kSwitchError;
        switch_error_pending_ = false;
    }
    // The enumerator's number goes straight into bits 12..9, so CardState has to keep the
    // standard's numbering; a value of 4 gives 0x800.
    value |= (static_cast<uint32_t>(st) & 0xF) << 9;
    if (st != CardState::Prg && st != CardState::Rcv) value |= status::kReadyForData;
    if (config_.locked) value |= status::kCardIsLocked;
    return value;
}

// The status is taken at the moment of the call. Handlers therefore call this before they change
// state_, since the answer has to show the state in which the command arrived.
Response Card::r1(uint8_t index, uint64_t now_ns, uint32_t extra, bool busy) {
    Response r;
    r.kind = Response::Kind::Short;
    r.index = index;
    r.busy = busy;
    r.words[0] = card_status(now_ns, extra);
    return r;
}

Response Card::illegal() {
    // An illegal command gets no response; the next status reports it.
    sticky_errors_ |= status::kIllegalCommand;
    return Response{};
}

// Single entry for commands. An absent or inactive card stays silent and counts nothing; otherwise
// the command is counted even if it turns out to be illegal.
Response Card::command(uint8_t index, uint32_t argument, uint64_t now_ns) {
    if (!present_ || state_ == CardState::Inactive) return Response{};
    counters_.commands++;
    counters_.by_index[index & 0x3F]++;
    // The handlers compare state_ directly, so a finished busy period has to be turned into its
    // following state first.
    state(now_ns);

    Response r;
    const bool app = app_next_;
    // The prefix applies to one command only. It is cleared before the dispatch because command 55
    // sets it again from inside the handler.
    app_next_ = false;
    if (app && config_.kind != CardKind::Emmc) {
        r = app_command(index, argument, now_ns);
    } else {
        bool handled = false;
        r = common_command(index, argument, now_ns, &handled);
        if (!handled) {
            r = config_.kind == CardKind::Emmc ? mmc_command(index, argument, now_ns)
                                               : sd_command(index, argument, now_ns);
        }
    }
    // Only real responses use up the corruption count; a command without an answer has nothing to
    // corrupt.
    if (r.kind != Response::Kind::None && corrupt_responses_ > 0) {
        corrupt_responses_--;
        r.crc_valid = false;
    }
    return r;
}

// Handles the commands that SD and eMMC share and sets *handled to false for the rest, so that the
// caller can try the handler for its card kind.
Response Card::common_command(uint8_t index, uint32_t argument, uint64_t now_ns, bool* handled) {
    *handled = true;
    // Address 0 never matches: it means that no address has been assigned yet, and as an argument
    // it addresses no card.
    const bool addressed = (argument >> 16) == rca_ && rca_ != 0;
    switch (index) {
        case 0:  // GO_IDLE_STATE
            power_cycle();
            return Response{};
        case 2: {  // ALL_SEND_CID
            if (state_ != CardState::Ready) return illegal();
            state_ = CardState::Ident;
            Response r;
            r.kind = Response::Kind::Long;
            r.index = 0x3F;
            // The register goes out with its highest bits first: bytes 0..3 form words[0], bits
            // 127..96.
            for (int i = 0; i < 4; ++i) {
                r.words[i] = (uint32_t{cid_[4 * i]} << 24) | (uint32_t{cid_[4 * i + 1]} << 16) |
                             (uint32_t{cid_[4 * i + 2]} << 8) | cid_[4 * i + 3];
            }
            return r;
        }
        case 7: {  // SELECT/DESELECT_CARD
            if (!addressed) {
                // Every other card deselects itself; none answers.
                if (state_ == CardState::Tran || state_ == CardState::Data)
                    state_ = CardState::Stby;
                if (state_ == CardState::Prg) after_busy_ = CardState::Dis;
                return Response{};
            }
            if (state_ == CardState::Stby) {
                // Taken before the change, so the answer still shows the card in Stby.
                Response r = r1(index, now_ns);
                state_ = CardState::Tran;
                return r;
            }
            if (state_ == CardState::Dis) {
                Response r = r1(index, now_ns, 0, true);
                state_ = CardState::Prg;
                after_busy_ = CardState::Tran;
                return r;
            }
            return illegal();
        }
        case 9: {  // SEND_CSD
            // A command for another card is ignored without a trace, while one for this card in
            // the wrong state is recorded as illegal.
            if (!addressed || state_ != CardState::Stby) return addressed ? illegal() : Response{};
            Response r;
            r.kind = Response::Kind::Long;
            r.index = 0x3F;
            for (int i = 0; i < 4; ++i) {
                r.words[i] = (uint32_t{csd_[4 * i]} << 24) | (uint32_t{csd_[4 * i + 1]} << 16) |
                             (uint32_t{csd_[4 * i + 2]} << 8) | csd_[4 * i + 3];
            }
            return r;
        }
        case 12:  // STOP_TRANSMISSION
            return stop(index, now_ns);
        case 13:  // SEND_STATUS
            if (!addressed) return Response{};
            if (state_ == CardState::Idle || state_ == CardState::Ready ||
                state_ == CardState::Ident) {
                return illegal();
            }
            return r1(index, now_ns);
        case 16:  // SET_BLOCKLEN
            if (state_ != CardState::Tran) return illegal();
            // On a bad length the old value stays in force and the error shows in this very
            // response.
            if (argument == 0 || argument > kBlockSize) {
                return r1(index, now_ns, status::kBlockLenError);
            }
            block_len_ = argument;
            return r1(index, now_ns);
        case 17:
        case 18:
            return start_read(index, argument, index == 18, now_ns);
        case 24:
        case 25:
            return start_write(index, argument, index == 25, now_ns);
        case 55:  // APP_CMD
            // Before an address is assigned the card is in Idle and accepts any argument; later
            // the address has to match, or the prefix does not take effect.
            if (state_ != CardState::Idle && !addressed) return Response{};
            app_next_ = true;
            return r1(index, now_ns, status::kAppCmd);
        default:
            *handled = false;
            return Response{};
    }
}

Response Card::sd_command(uint8_t index, uint32_t argument, uint64_t now_ns) {
    switch (index) {
        case 3: {  // SEND_RELATIVE_ADDR
            if (state_ != CardState::Ident && state_ != CardState::Stby) return illegal();
            // Read before the state changes and the address is assigned, so the lower bits show
            // the state in which the command arrived. Errors reported here are cleared as well.
            const uint32_t st = card_status(now_ns);
            if (state_ == CardState::Ident) state_ = CardState::Stby;
            rca_ = config_.rca & 0xFFFF;
            Response r;
            r.kind = Response::Kind::Short;
            r.index = index;
            // R6: the new address and status bits 23, 22, 19 and 12..0.
            r.words[0] = (rca_ << 16) | ((st >> 8) & 0xC000) | ((st >> 6) & 0x2000) | (st & 0x1FFF);
            return r;
        }
        case 8: {  // SEND_IF_COND
            if (state_ != CardState::Idle || config_.sd_v1 || config_.kind == CardKind::Emmc) {
                return illegal();
            }
            // Remembered for the operating-condition command: without it a high-capacity card does
            // not announce itself as one.
            if_cond_seen_ = true;
            Response r;
            r.kind = Response::Kind::Short;
            r.index = index;
            // An argument of 0x1AA comes back as 0x1AA, which shows the host that the card
            // understood it.
            r.words[0] = argument & 0xFFF;  // voltage accepted and check pattern echoed
            return r;
        }
        default:
            return illegal();
    }
}

Response Card::app_command(uint8_t index, uint32_t argument, uint64_t now_ns) {
    switch (index) {
        case 6:  // SET_BUS_WIDTH
            if (state_ != CardState::Tran) return illegal();
            // 0 selects one data line and 2 selects four; the other two codes are refused before
            // anything changes.
            if ((argument & 3) != 0 && (argument & 3) != 2) return illegal();
            {
                Response r = r1(index, now_ns, status::kAppCmd);
                bus_width_ = (argument & 3) == 2 ? 4 : 1;
                return r;
            }
        case 13:  // SD_STATUS
        case 51:  // SEND_SCR
        {
            if (state_ != CardState::Tran) return illegal();
            Response r = r1(index, now_ns, status::kAppCmd);
            payload_ = index == 13 ? Payload::SdStatus : Payload::Scr;
            phase_ = DataPhase::CardToHost;
            // A register is a single unit, so read_unit ends the transfer by itself and no stop
            // command is needed.
            multi_ = false;
            state_ = CardState::Data;
            return r;
        }
        case 41: {  // SD_SEND_OP_COND
            if (state_ != CardState::Idle) return illegal();
            const uint32_t window = argument & 0x00FF8000;
            Response r;
            r.kind = Response::Kind::Short;
            r.index = 0x3F;
            r.crc_valid = true;
            uint32_t ocr = 0x00FF8000;
            // An empty voltage window is a mere inquiry: the card returns its voltage range but
            // neither starts powering up nor leaves Idle.
            if (window != 0) {
                // The first real request starts the clock and later polls compare against it, so
                // polling does not prolong the power-up. A power-up time of 0 makes the first
                // request succeed.
                if (!power_up_started_) {
                    power_up_started_ = true;
                    power_up_start_ns_ = now_ns;
                }
                if (now_ns - power_up_start_ns_ >= config_.timing.power_up_ns) {
                    // Bit 31 set means that power-up is complete; until then the host repeats the
                    // command.
                    ocr |= 1u << 31;
                    // A v2 high-capacity card reports CCS when the host supports it.
                    if (high_capacity() && if_cond_seen_ && (argument & (1u << 30))) {
                        ocr |= 1u << 30;
                    }
                    state_ = CardState::Ready;
                }
            }
            ocr_ = ocr;
            r.words[0] = ocr;
            return r;
        }
        default:
            // Not an application command: handled as the plain command.
            {
                bool handled = false;
                Response r = common_command(index, argument, now_ns, &handled);
                // The order matches that of command(): shared commands first, then those of SD
                // cards.
                return handled ? r : sd_command(index, argument, now_ns);
            }
    }
}

Response Card::mmc_command(uint8_t index, uint32_t argument, uint64_t now_ns) {
    switch (index) {
        case 1: {  // SEND_OP_COND
            if (state_ != CardState::Idle) return illegal();
            Response r;
            r.kind = Response::Kind::Short;
            r.index = 0x3F;
            uint32_t ocr = 0x00FF8080;
            // The access mode sits in bits 30..29, so the value 2 sets bit 30 and announces
            // addressing by sector.
            if (config_.emmc_high_capacity) ocr |= 2u << 29;
            if (!power_up_started_) {
                power_up_started_ = true;
                power_up_start_ns_ = now_ns;
            }
            if (now_ns - power_up_start_ns_ >= config_.timing.power_up_ns) {
                ocr |= 1u << 31;
                state_ = CardState::Ready;
            }
            ocr_ = ocr;
            r.words[0] = ocr;
            return r;
        }
        case 3: {  // SET_RELATIVE_ADDR
            // Here the host chooses the address, whereas an SD card supplies its own. Zero is
            // refused because it stands for no address.
            if (state_ != CardState::Ident || (argument >> 16) == 0) return illegal();
            Response r = r1(index, now_ns);
            rca_ = argument >> 16;
            state_ = CardState::Stby;
            return r;
        }
        case 6:  // SWITCH
            if (state_ != CardState::Tran) return illegal();
            return mmc_switch(argument, now_ns);
        // The same index is the interface condition on an SD card; here it sends the 512-byte
        // register as a data unit.
        case 8: {  // SEND_EXT_CSD
            if (state_ != CardState::Tran) return illegal();
            Response r = r1(index, now_ns);
            payload_ = Payload::ExtCsd;
            phase_ = DataPhase::CardToHost;
            multi_ = false;
            state_ = CardState::Data;
            return r;
        }
        default:
            return illegal();
    }
}

// Writes one mode byte of EXT_CSD. The argument holds the access mode in bits 25..24, the byte's
// index in 23..16 and the value in 15..8: 0x03B70200 writes 2 to byte 183, which selects eight
// data lines. The card goes busy whether or not the value is accepted.
Response Card::mmc_switch(uint32_t argument, uint64_t now_ns) {
    const uint32_t access = (argument >> 24) & 3;
    const uint32_t index = (argument >> 16) & 0xFF;
    const uint8_t value = static_cast<uint8_t>(argument >> 8);
    Response r = r1(6, now_ns, 0, true);
    bool ok = true;
    if (access == 3) {
        switch (index) {
            case 183: {  // BUS_WIDTH
                const bool ddr = value == 5 || value == 6;
                if (value > 2 && !ddr) ok = false;
                // Double data rate needs high-speed timing already switched on and a device type
                // that offers it, so the host has to write byte 185 before byte 183.
                if (ddr && (ext_csd_[185] != 1 || (ext_csd_[196] & 0x04) == 0)) ok = false;
                if (ok) {
                    ext_csd_[183] = value;
                    // Values 1 and 5 mean four lines, 2 and 6 eight; 5 and 6 are the double-rate
                    // variants.
                    bus_width_ = (value == 0) ? 1 : (value == 1 || value == 5) ? 4 : 8;
                    ddr_ = ddr;
                }
                break;
            }
            case 185:  // HS_TIMING
                // Timing 1 is accepted only if the device type has one of its two lowest bits set.
                if (value > 1 || (value == 1 && (ext_csd_[196] & 0x03) == 0)) ok = false;
                if (ok) ext_csd_[185] = value;
                break;
            case 187:  // POWER_CLASS
                ext_csd_[187] = value & 0x0F;
                break;
            default:
                ok = false;
                break;
        }
    } else if (access != 0) {
        ok = false;  // set/clear bits on the writable bytes is not offered
    }
    // The response was built before the value was checked, so a refusal cannot appear in it. It is
    // kept for the first status after the busy time.
    if (!ok) switch_error_pending_ = true;
    state_ = CardState::Prg;
    after_busy_ = CardState::Tran;
    busy_until_ns_ = now_ns + config_.timing.switch_busy_ns;
    return r;
}

// Turns a command argument into a block number. Without high capacity it is a byte address and
// must lie on a block border: 1024 gives block 2, and 1000 is refused. The capacity is checked by
// the callers.
bool Card::block_address(uint32_t argument, uint64_t* block) const {
    if (high_capacity()) {
        *block = argument;
        return true;
    }
    if (argument % kBlockSize != 0) return false;
    *block = argument / kBlockSize;
    return true;
}

// Checks the request and prepares the transfer; the data follow through read_unit. The refusals
// with an error bit leave the card in Tran, so the host can go on without a stop command.
Response Card::start_read(uint8_t index, uint32_t argument, bool multi, uint64_t now_ns) {
    if (state_ != CardState::Tran) return illegal();
    // The block length set by command 16 matters only to cards with byte addresses; high-capacity
    // cards use 512 bytes regardless.
    if (!high_capacity() && block_len_ != kBlockSize) {
        return r1(index, now_ns, status::kBlockLenError);
    }
    uint64_t block = 0;
    if (!block_address(argument, &block)) return r1(index, now_ns, status::kAddressError);
    if (block >= capacity_blocks_) return r1(index, now_ns, status::kOutOfRange);
    // Built while state_ is still Tran, so the status shows the card ready and not yet sending.
    Response r = r1(index, now_ns);
    counters_.read_commands++;
    payload_ = Payload::Blocks;
    phase_ = DataPhase::CardToHost;
    multi_ = multi;
    next_block_ = block;
    state_ = CardState::Data;
    prefetch(block, multi ? kReadAhead : 1);
    return r;
}

// Counterpart of start_read with the same checks, in the same order. No storage changes before
// write_unit delivers a block.
Response Card::start_write(uint8_t index, uint32_t argument, bool multi, uint64_t now_ns) {
    if (state_ != CardState::Tran) return illegal();
    if (!high_capacity() && block_len_ != kBlockSize) {
        return r1(index, now_ns, status::kBlockLenError);
    }
    uint64_t block = 0;
    if (!block_address(argument, &block)) return r1(index, now_ns, status::kAddressError);
    if (block >= capacity_blocks_) return r1(index, now_ns, status::kOutOfRange);
    Response r = r1(index, now_ns);
    counters_.write_commands++;
    payload_ = Payload::Blocks;
    phase_ = DataPhase::HostToCard;
    multi_ = multi;
    next_block_ = block;
    // Counts the blocks stored within this command, so the write listener can tell their position
    // in it.
    command_index_ = 0;
    state_ = CardState::Rcv;
    return r;
}

// Ends an open transfer. A read is dropped at once, while a write leaves the card programming for
// write_finish_ns. In any other state, as after a single-block transfer that has ended by itself,
// the command is illegal.
Response Card::stop(uint8_t index, uint64_t now_ns) {
    if (state_ == CardState::Data) {
        Response r = r1(index, now_ns, 0, true);
        state_ = CardState::Tran;
        phase_ = DataPhase::None;
        return r;
    }
    if (state_ == CardState::Rcv) {
        Response r = r1(index, now_ns, 0, true);
        phase_ = DataPhase::None;
        state_ = CardState::Prg;
        after_busy_ = CardState::Tran;
        // For a multi-block write this is where the busy time starts; the blocks before it add
        // none.
        busy_until_ns_ = now_ns + config_.timing.write_finish_ns;
        return r;
    }
    return illegal();
}

// Bytes that the next read_unit or write_unit moves. The caller's buffer has to hold this many.
uint32_t Card::data_unit() const {
    switch (payload_) {
        case Payload::SdStatus:
            return 64;
        case Payload::Scr:
            return 8;
        case Payload::ExtCsd:
            return 512;
        case Payload::Blocks:
            break;
    }
    return kBlockSize;
}

uint64_t Card::data_access_ns() const {
    // Register contents get a fixed 1000 ns; the configured access time applies to stored blocks.
    return payload_ == Payload::Blocks ? config_.timing.read_access_ns : 1'000;
}

uint64_t Card::data_gap_ns() const { return config_.timing.read_gap_ns; }

// Called once per data unit. It counts the armed fault down and delivers it when the count is used
// up, then disarms it so that a retry succeeds.
DataResult Card::take_fault() {
    if (!fault_armed_) return DataResult::Ok;
    if (fault_countdown_ > 0) {
        fault_countdown_--;
        return DataResult::Ok;
    }
    fault_armed_ = false;
    switch (fault_kind_) {
        case FaultKind::DataTimeout:
            return DataResult::Timeout;
        case FaultKind::DataCrc:
            return DataResult::CrcError;
        case FaultKind::Removal:
            // Goes through set_present, so the transfer is dropped and the card stays silent until
            // it is inserted again.
            set_present(false);
            return DataResult::Absent;
    }
    return DataResult::Ok;
}

// Delivers the next unit of the prepared transfer. `out` needs data_unit() bytes and is left
// untouched on a timeout or an absent card. A timeout does not end the transfer: the card stays in
// Data until a stop command or a reset.
DataResult Card::read_unit(uint8_t* out, uint64_t now_ns) {
    if (!present_) return DataResult::Absent;
    state(now_ns);
    if (phase_ != DataPhase::CardToHost || state_ != CardState::Data) return DataResult::Timeout;
    // Tested before take_fault, so an attempt past the end does not use up the fault countdown.
    // The error bit reaches the host with the next status.
    if (payload_ == Payload::Blocks && next_block_ >= capacity_blocks_) {
        // Read past the end: the card stops sending.
        sticky_errors_ |= status::kOutOfRange;
        return DataResult::Timeout;
    }
    const DataResult fault = take_fault();
    if (fault == DataResult::Timeout || fault == DataResult::Absent) return fault;
    switch (payload_) {
        case Payload::SdStatus:
            sd_status_.fill(0);
            // Built afresh for each read because it reports the bus width in force at that moment.
            set_field(sd_status_.data(), 64, 511, 510, bus_width_ == 4 ? 2 : 0);
            set_field(sd_status_.data(), 64, 447, 440, config_.speed_class);
            set_field(sd_status_.data(), 64, 439, 432, 0);
            set_field(sd_status_.data(), 64, 431, 428, 9);     // AU_SIZE 4 MiB
            set_field(sd_status_.data(), 64, 423, 408, 0x64);  // ERASE_SIZE
            set_field(sd_status_.data(), 64, 407, 402, 0x0A);  // ERASE_TIMEOUT
            set_field(sd_status_.data(), 64, 401, 400, 1);     // ERASE_OFFSET
            set_field(sd_status_.data(), 64, 399, 396, config_.uhs_speed_grade);
            set_field(sd_status_.data(), 64, 395, 392, config_.uhs_au_size);
            std::memcpy(out, sd_status_.data(), 64);
            break;
        case Payload::Scr:
            std::memcpy(out, scr_.data(), 8);
            break;
        case Payload::ExtCsd:
            std::memcpy(out, ext_csd_.data(), 512);
            break;
        case Payload::Blocks:
            peek(next_block_, out, 1);
            break;
    }
    if (payload_ == Payload::Blocks) {
        // Moves on even if this block is about to be spoiled; a host that wants it again has to
        // send a new read command. The counter includes good blocks only.
        next_block_++;
        if (fault == DataResult::Ok) counters_.blocks_read++;
        if (multi_) prefetch(next_block_, kReadAhead);
    }
    // A single block or a register ends the transfer here; a multi-block read goes on until the
    // stop command.
    if (!multi_) {
        phase_ = DataPhase::None;
        state_ = CardState::Tran;
    }
    if (fault == DataResult::CrcError) {
        // Only the caller's copy is altered, so reading the block again gives the true contents.
        out[0] ^= 0x5A;  // what arrives is not what the card holds
        return DataResult::CrcError;
    }
    return DataResult::Ok;
}

// Stores one block of the prepared write and advances to the next. `in` has to hold kBlockSize
// bytes.
DataResult Card::write_unit(const uint8_t* in, uint64_t now_ns) {
    if (!present_) return DataResult::Absent;
    state(now_ns);
    if (phase_ != DataPhase::HostToCard || state_ != CardState::Rcv) return DataResult::Timeout;
    if (next_block_ >= capacity_blocks_) {
        sticky_errors_ |= status::kOutOfRange;
        return DataResult::Timeout;
    }
    const DataResult fault = take_fault();
    // Nothing is stored and next_block_ stays, so in a multi-block write the next unit goes to the
    // same block number.
    if (fault != DataResult::Ok) {
        // A block with a bad CRC is discarded; the card waits for the next.
        if (!multi_ && fault == DataResult::CrcError) {
            phase_ = DataPhase::None;
            state_ = CardState::Tran;
        }
        return fault;
    }
    const BlockWrite write{next_block_, command_index_, multi_, in};
    // The listener is called around the copy: with false while the image still holds the old
    // contents, and with true once the new ones are in. The record points to the caller's buffer.
    if (write_listener_) write_listener_(write, false);
    poke(next_block_, in, 1);
    if (write_listener_) write_listener_(write, true);
    command_index_++;
    counters_.blocks_written++;
    next_block_++;
    // A single block starts its busy time at once; a multi-block write stays ready to receive
    // until the stop command.
    if (!multi_) {
        phase_ = DataPhase::None;
        state_ = CardState::Prg;
        after_busy_ = CardState::Tran;
        busy_until_ns_ = now_ns + config_.timing.write_finish_ns;
    }
    return DataResult::Ok;
}

// Reads the image directly, without touching the card's state or counters. The part past the
// mapping is filled with zeros: on a mapping of 4 blocks, two blocks from block 3 give 512 stored
// bytes and 512 zeros.
void Card::peek(uint64_t block, uint8_t* out, uint32_t count) const {
    const size_t bytes = size_t{count} * kBlockSize;
    const size_t at = static_cast<size_t>(block * kBlockSize);
    const size_t n = at < map_bytes_ ? std::min(bytes, map_bytes_ - at) : 0;
    if (n) std::memcpy(out, map_ + at, n);
    if (n < bytes) std::memset(out + n, 0, bytes - n);
}

// A hint that changes no data. The range is cut to the mapping, so read_unit may ask for blocks
// past the end.
void Card::prefetch(uint64_t block, uint32_t count) const {
    const size_t at = static_cast<size_t>(block * kBlockSize);
    if (at >= map_bytes_) return;
    const size_t end = std::min(map_bytes_, at + size_t{count} * kBlockSize);
    // Steps by 64 bytes, the usual size of a cache line, so a block takes eight hints.
    for (size_t i = at; i < end; i += 64) __builtin_prefetch(map_ + i);
}

// Writes the image directly, past the card's protocol. The limit is the mapping, so blocks cut off
// by the capacity rounding can still be written here. Beyond it the call throws before anything is
// copied.
void Card::poke(uint64_t block, const uint8_t* in, uint32_t count) {
    const size_t bytes = size_t{count} * kBlockSize;
    const size_t at = static_cast<size_t>(block * kBlockSize);
    if (at + bytes > map_bytes_) throw std::runtime_error("card image write past the end");
    std::memcpy(map_ + at, in, bytes);
    if (config_.private_image) {
        // Without this mark save_image would take the block from the file and lose the change.
        for (uint32_t i = 0; i < count; i++) written_[block + i] = 1;
    }
}

}  // namespace sim::sdcard
