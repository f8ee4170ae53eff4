/*
 * Erases and programs the internal flash page by page, corrects one option bit at start-up and
 * works out addresses and page numbers. A page write checks its arguments, erases the page, then
 * unlocks the controller, stores whole bursts followed by quad-words, and ends by locking and
 * invalidating the instruction cache. The erase and the programming phase each open and close the
 * lock themselves, and unlocking insists on finding it closed, so the two cannot be nested. A
 * timeout or an error flag is fatal instead of being reported to the caller.
 */
#include <ll/flash.h>
#include <toka/core/check.h>
#include <toka/core/critical.h>
#include <toka_hal/toka_hal_deadline.h>
#include <toka_hal/toka_hal_flash.h>

#include <cstring>

namespace {

constexpr uint32_t kBase = ll::FLASH_MEM_BASE;
constexpr uint32_t kPageSize = ll::FLASH_PAGE_SIZE;
constexpr uint32_t kDefaultSize = ll::FLASH_MEM_MAX_SIZE;
constexpr uint32_t kUnknownPagesPerBank = 256;
constexpr size_t kBurstBytes = 128;
constexpr size_t kQuadWordBytes = 16;
constexpr uint32_t kOtpBlockStride = 0x80;

constexpr uint32_t kOneSecondMs = 1000;
constexpr uint32_t kEraseTimeoutMs = 3000;

uint16_t size_kib() { return LL_PERIPH(ll::Reg16, ll::FLASHSIZE_BASE)->read(); }

bool size_known(uint16_t kib) { return kib != 0xFFFF && kib != 0; }

// Half the flash is one bank and a page is 8 KiB, so the KiB figure is divided by 2 and by 8. A
// size of 2048 KiB gives 128 pages per bank.
uint32_t pages_per_bank() {
    const uint16_t kib = size_kib();
    return size_known(kib) ? kib / 16U : kUnknownPagesPerBank;
}

void check_page(uint16_t page) {
    const uint16_t kib = size_kib();
    if (kib == 0xFFFF) {
        return;  // the size is not known: no bound to check against
    }
    const uint32_t per_bank = kib == 0 ? kUnknownPagesPerBank : kib / 16U;
    toka_check(page < 2U * per_bank);
}

using Deadline = TokaHalDeadline;

void wait_clear(uint32_t bits, Deadline& deadline, const char* message) {
    if (!deadline.poll(FLASH->NSSR, [bits](uint32_t sr) { return (sr & bits) == 0; })) {
        toka_crash(message);
    }
}

void wait_clear(uint32_t bits, uint32_t timeout_ms, const char* message) {
    Deadline deadline(timeout_ms);
    wait_clear(bits, deadline, message);
}

// The two keys must be written in this order to open the control register. Finding it already open
// is fatal, which catches a path that skipped lock().
void unlock() {
    toka_check((FLASH->NSCR.read() & ll::FLASH_NSCR_LOCK) != 0);
    FLASH->NSKEYR.write(ll::FLASH_KEY1);
    FLASH->NSKEYR.write(ll::FLASH_KEY2);
    toka_check((FLASH->NSCR.read() & ll::FLASH_NSCR_LOCK) == 0);
}

void lock() {
    FLASH->NSCR.set(ll::FLASH_NSCR_LOCK);
    toka_check((FLASH->NSCR.read() & ll::FLASH_NSCR_LOCK) != 0);
}

// The option lock is a second one: it can be opened only while the main lock is already open, so
// unlock() comes first.
void option_unlock() {
    const uint32_t cr = FLASH->NSCR.read();
    toka_check((cr & ll::FLASH_NSCR_LOCK) == 0);
    toka_check((cr & ll::FLASH_NSCR_OPTLOCK) != 0);
    FLASH->OPTKEYR.write(ll::FLASH_OPTKEY1);
    FLASH->OPTKEYR.write(ll::FLASH_OPTKEY2);
    toka_check((FLASH->NSCR.read() & ll::FLASH_NSCR_OPTLOCK) == 0);
}

void clear_end_of_operation() {
    if ((FLASH->NSSR.read() & ll::FLASH_NSSR_EOP) != 0) {
        FLASH->NSSR.write(ll::FLASH_NSSR_EOP);
    }
}

// Stores `words` 32-bit words to consecutive flash addresses from `address`.
void store_words(uint32_t address, const uint8_t* bytes, size_t words) {
    for (size_t i = 0; i < words; i++) {
        uint32_t word;
        memcpy(&word, bytes + i * 4, 4);
        LL_PERIPH(ll::Reg32, address + static_cast<uint32_t>(i * 4))->write(word);
    }
}

// Erase and programming touch the controller's registers only inside short
// critical sections, one step of one unit at a time (start an erase, store a
// burst or a quad-word, check and clear its result); the waits for the
// hardware in between run with interrupts and the scheduler on. The updater
// runs from SRAM, so nothing stalls on the flash while it is busy, and the
// update worker is the only user of the controller, so nothing else touches
// it or the page in those waits. A whole page under one mask would hold off
// every interrupt for the page's 20-odd milliseconds (the USB-PD
// acknowledgement is due within 195 us).
void erase_sequence(uint16_t page) {
    wait_clear(ll::FLASH_NSSR_BSY, kOneSecondMs, "BSY timeout: Erase pre-op");
    const uint32_t per_bank = pages_per_bank();
    uint32_t bank = 0;
    uint32_t in_bank = page;
    // With 256 pages per bank, page 300 becomes page 44 of the second bank.
    if (page >= per_bank) {
        bank = ll::FLASH_NSCR_BKER;
        in_bank = page - per_bank;
    }
    {
        TokaCriticalSection critical;
        unlock();
        // The fields are emptied first because set() only adds bits: a page number left from the
        // last erase would mix with the new one.
        FLASH->NSCR.clear(ll::FLASH_NSCR_PNB_MASK | ll::FLASH_NSCR_BKER);
        FLASH->NSCR.set(((in_bank << ll::FLASH_NSCR_PNB_POS) & ll::FLASH_NSCR_PNB_MASK) | bank |
                        ll::FLASH_NSCR_PER);
        FLASH->NSCR.set(ll::FLASH_NSCR_STRT);
    }
    wait_clear(ll::FLASH_NSSR_BSY, kEraseTimeoutMs, "erase timeout");
    TokaCriticalSection critical;
    toka_check((FLASH->NSSR.read() & ll::FLASH_NSSR_ERASE_ERRORS) == 0);
    FLASH->NSCR.clear(ll::FLASH_NSCR_PER);
    lock();
}

void program_burst(uint32_t address, const uint8_t* data) {
    wait_clear(ll::FLASH_NSSR_BSY, kOneSecondMs, "BSY timeout: Burst pre-op");
    {
        TokaCriticalSection critical;
        toka_check((FLASH->NSSR.read() & ll::FLASH_NSSR_WDW) == 0);
        // Ones clear the old error flags, so the check after the wait speaks for this burst alone.
        FLASH->NSSR.write(ll::FLASH_NSSR_ERRORS);
        FLASH->NSCR.set(ll::FLASH_NSCR_BWR | ll::FLASH_NSCR_PG);
        // All 32 words go out under one mask, so no interrupt can come between them and leave the
        // burst half filled.
        store_words(address, data, kBurstBytes / 4);
    }
    {
        // Until the controller has taken the burst: BSY set or WDW clear.
        Deadline deadline(kOneSecondMs);
        const auto taken = [](uint32_t sr) {
            return (sr & ll::FLASH_NSSR_BSY) != 0 || (sr & ll::FLASH_NSSR_WDW) == 0;
        };
        if (!deadline.poll(FLASH->NSSR, taken)) {
            toka_crash("BSY/WDW timeout: Burst write");
        }
    }
    wait_clear(ll::FLASH_NSSR_BSY, kOneSecondMs, "BSY clear timeout: Burst write");
    TokaCriticalSection critical;
    clear_end_of_operation();
    toka_check((FLASH->NSSR.read() & ll::FLASH_NSSR_ERRORS) == 0);
    FLASH->NSCR.clear(ll::FLASH_NSCR_BWR | ll::FLASH_NSCR_PG);
}

void program_quad_word(uint32_t address, const uint8_t* data, size_t length) {
    uint8_t quad_word[kQuadWordBytes];
    // 0xFF is what erased flash reads, so a 12-byte tail leaves its last 4 bytes looking erased.
    memset(quad_word, 0xFF, sizeof(quad_word));
    memcpy(quad_word, data, length);
    wait_clear(ll::FLASH_NSSR_WDW, kOneSecondMs, "WDW timeout: QW pre-write");
    wait_clear(ll::FLASH_NSSR_BSY, kOneSecondMs, "BSY timeout: QW pre-write");
    {
        TokaCriticalSection critical;
        FLASH->NSSR.write(ll::FLASH_NSSR_ERRORS);
        FLASH->NSCR.set(ll::FLASH_NSCR_PG);
        store_words(address, quad_word, kQuadWordBytes / 4);
    }
    wait_clear(ll::FLASH_NSSR_WDW, kOneSecondMs, "WDW timeout: QW write");
    wait_clear(ll::FLASH_NSSR_BSY, kOneSecondMs, "BSY clear timeout: QW write");
    TokaCriticalSection critical;
    clear_end_of_operation();
    if ((FLASH->NSSR.read() & ll::FLASH_NSSR_ERRORS) != 0) {
        toka_crash("error: QW write");
    }
    FLASH->NSCR.clear(ll::FLASH_NSCR_PG);
}

}  // namespace

uint32_t toka_hal_flash_get_base(void) { return kBase; }

uint32_t toka_hal_flash_get_page_size(void) { return kPageSize; }

// Rounds down to 16 KiB, one page in each bank, so both banks end on a whole page: 40 KiB would
// count as 32 KiB.
uint32_t toka_hal_flash_get_free_end_address(void) {
    const uint16_t kib = size_kib();
    if (!size_known(kib)) {
        return kBase + kDefaultSize;
    }
    return kBase + (kib / 16U) * 16U * 1024U;
}

int16_t toka_hal_flash_get_page_number(uint32_t address) {
    const uint16_t kib = size_kib();
    const uint32_t size = size_known(kib) ? kib * 1024U : kDefaultSize;
    // The lower bound is tested first, since the subtraction would wrap for an address below the
    // base. 0x08004000 lies 16384 bytes in and gives page 2.
    if (address < kBase || address - kBase >= size) {
        return -1;
    }
    return static_cast<int16_t>((address - kBase) / kPageSize);
}

void toka_hal_flash_erase(uint16_t page) {
    check_page(page);
    erase_sequence(page);
}

void toka_hal_flash_program_page(uint16_t page, const uint8_t* data, size_t length) {
    check_page(page);
    toka_check(data != nullptr);
    toka_check(length >= 1 && length <= kPageSize);
    // The erase leaves the controller locked, so it has to finish before the unlock below; the
    // other way round its own unlock would be fatal.
    toka_hal_flash_erase(page);

    {
        TokaCriticalSection critical;
        unlock();
    }
    const uint32_t start = kBase + static_cast<uint32_t>(page) * kPageSize;
    size_t offset = 0;
    // A length of 300 takes two bursts for 256 bytes, then quad-words of 16, 16 and 12 for the
    // remaining 44.
    for (size_t burst = 0; burst < length / kBurstBytes; burst++) {
        program_burst(start + static_cast<uint32_t>(offset), data + offset);
        offset += kBurstBytes;
    }
    {
        TokaCriticalSection critical;
        FLASH->NSCR.clear(ll::FLASH_NSCR_BWR);
    }
    while (offset < length) {
        const size_t chunk = length - offset < kQuadWordBytes ? length - offset : kQuadWordBytes;
        program_quad_word(start + static_cast<uint32_t>(offset), data + offset, chunk);
        offset += chunk;
    }
    TokaCriticalSection critical;
    lock();
    // Lines cached from the old page content could otherwise still be read after the write.
    ICACHE->CR.set(ll::ICACHE_CR_CACHEINV);
}

void toka_hal_flash_init(void) {
    // A clear bit ends the work here, which also keeps the restart after a correction from
    // repeating it on the next boot.
    if ((FLASH->OPTR.read() & ll::FLASH_OPTR_BIT28) == 0) {
        return;
    }
    // One second covers both waits together, not each.
    Deadline deadline(kOneSecondMs);
    {
        TokaCriticalSection critical;
        wait_clear(ll::FLASH_NSSR_BSY, deadline, "BSY timeout");
        unlock();
        option_unlock();
        FLASH->OPTR.clear(ll::FLASH_OPTR_BIT28);
        // The line above changes just the register; this starts the write to the option bytes
        // themselves.
        FLASH->NSCR.set(ll::FLASH_NSCR_OPTSTRT);
        wait_clear(ll::FLASH_NSSR_BSY, deadline, "BSY timeout: programming option bytes");
        const uint32_t sr = FLASH->NSSR.read();
        toka_check((sr & ll::FLASH_NSSR_OPTWERR) == 0);
        toka_check((sr & ll::FLASH_NSSR_PGSERR) == 0);
        // Reloading the option bytes restarts the chip.
        FLASH->NSCR.set(ll::FLASH_NSCR_OBL_LAUNCH);
        lock();
    }
    toka_check((FLASH->OPTR.read() & ll::FLASH_OPTR_BIT28) == 0);
}

uint32_t toka_hal_flash_otp_get_block_address(TokaHalFlashOtpBlock block) {
    toka_check(block >= TokaHalOtpBlockOtp1 && block <= TokaHalOtpBlockOtp4);
    // Blocks count from 1 and lie 128 bytes apart: block 3 starts 0x100 above the base.
    return ll::FLASH_OTP_BASE + (static_cast<uint32_t>(block) - 1U) * kOtpBlockStride;
}

const uint8_t* toka_hal_flash_get_pointer(uint32_t address) {
    toka_check(address >= kBase && address - kBase < kDefaultSize);
    return LL_PERIPH(const uint8_t, address);
}
