/*
 * Drives the boot ROM dialogue as a state machine fed by received text. The serial interrupt puts
 * bytes into a stream buffer; the event loop moves them to a string, and each reception lets the
 * state machine look for the one prompt it awaits, answer it and advance. During the upload the
 * same string carries the peer's Kermit replies instead. A silence watchdog and a periodic tick
 * with an overall deadline end a dialogue that stalls. All of them end a run by stopping the loop,
 * and the state left behind decides the result.
 */
#include "sl_updater.h"

#include <storage/storage.h>
#include <toka/core/check.h>
#include <toka/core/event_loop.h>
#include <toka/core/event_loop_timer.h>
#include <toka/core/kernel.h>
#include <toka/core/log.h>
#include <toka/core/record.h>
#include <toka/core/stream_buffer.h>
#include <toka/core/string.h>
#include <toka_hal/toka_hal_power.h>
#include <toka_hal/toka_hal_serial.h>
#include <toka_hal/toka_hal_serial_control.h>

#include <cstdlib>
#include <cstring>

#include "kermit.h"

#define TAG "SlUpdater"

namespace {

constexpr size_t kRxBufferSize = 512;
// Silence on the port that makes the watchdog act. Each reception starts the period again.
constexpr uint32_t kWatchdogMs = 3000;
constexpr uint32_t kTickMs = 100;
constexpr uint32_t kBootBaud = 115200;
constexpr uint32_t kAutoBaudTimeoutMs = 13000;
constexpr uint8_t kKermitTimeoutSeconds = 2;
constexpr uint8_t kLeader = 'U';

const char kTextEnterU[] = "Enter 'U'";
const char kTextChangeBaud[] = "Change UART Baud Rate\r\n";
const char kTextBaudMenuEnd[] = "5 115200\r\n";
const char kTextBaudUpdated[] = "Baud Rate was updated successfully!";
const char kTextNextCommand[] = "Enter Next Command";
const char kTextWirelessSlot[] = "Enter Wireless Image No(0-f)";
const char kTextM4Slot[] = "Enter M4 Image No(1-f)";
const char kTextSendNwp[] = "Send NWP firmware(*.rps) ";
const char kTextSendMcu[] = "Send MCU firmware(*.rps)";
const char kTextInstallOk[] = "Upgradation Successful";
const char kTextInstallFailed[] = "Upgradation Failed";

// Text that matches nothing is trimmed to this many trailing bytes: enough
// for the start of the longest awaited text, so a match split over two
// receptions is still found, while noise cannot grow the string.
constexpr size_t kRxKeep = sizeof(kTextBaudUpdated) - 2;

}  // namespace

// Ordered from fastest to slowest, so that a higher throttle never selects a faster rate. The menu
// keys do not follow this order, which is why each row carries its own.
const SlUpdaterBaudeRate sl_updater_baudrate[6] = {
    {"4", 921600}, {"3", 460800}, {"2", 230400}, {"5", 115200}, {"1", 38400}, {"0", 9600},
};

// Lives across several runs: the loop, buffers, file object and Kermit sender are allocated once,
// while the serial handle is held only during a run. Timing, image choice and throttle are set
// anew by sl_updater_run.
struct SlUpdater {
    TokaEventLoop* event_loop;
    TokaStreamBuffer* rx_buffer;
    TokaString* rx_string;
    TokaString* bootloader_version;
    TokaHalSerialHandle* serial_handle;
    TokaEventLoopTimer* idle_timer;
    uint8_t install_timeout_seconds;
    bool is_stack_image;
    uint8_t baud_throttle;
    Si917BootloaderState bootloader_state;
    Si917BootloaderMode bootloader_mode;
    Storage* storage;
    File* firmware_file;
    Kermit* kermit;
    SlUpdaterProgressCallback progress_callback;
    void* progress_callback_context;
    // The watchdog's period as last set (a request to the loop's timer takes
    // effect only when the loop next runs).
    uint32_t watchdog_period_ms;
    // Attempt deadline (tick), fixed when the run starts.
    uint32_t run_start_tick;
    uint32_t run_deadline_ms;
    bool running;
};

uint32_t sl_updater_attempt_deadline_ms(uint64_t file_size, uint32_t baudrate,
                                        uint8_t install_timeout_seconds) {
    toka_check(baudrate > 0);
    // Two bytes on the line for each file byte, ten bits for each of them. A file of 1000000 bytes
    // at 921600 baud gives 21701 ms; with the margin, one watchdog period and an install timeout
    // of 30 s the total is 84701 ms.
    const uint64_t wire_ms = file_size * 2U * 10U * 1000U / baudrate;
    // The watchdog period is counted because the install timeout starts only after one such
    // silence has passed, see sl_updater_watchdog.
    const uint64_t total = wire_ms + SL_UPDATER_DEADLINE_MARGIN_MS + kWatchdogMs +
                           uint64_t{install_timeout_seconds} * 1000U;
    // Saturates instead of wrapping, since a wrapped total could give a huge file a very short
    // deadline.
    return total > 0xFFFFFFFEU ? 0xFFFFFFFEU : static_cast<uint32_t>(total);
}

static const SlUpdaterBaudeRate* sl_updater_row(const SlUpdater* instance) {
    // Throttle 6 passes the check in sl_updater_run and lands on row 5, 9600 baud.
    const uint8_t t = instance->baud_throttle > 5 ? 5 : instance->baud_throttle;
    return &sl_updater_baudrate[t];
}

static void sl_updater_stop(SlUpdater* instance) {
    // The state is left untouched here, so after the loop ends it still tells where the dialogue
    // stopped.
    TOKA_LOG_I(TAG, "Stopping event loop, state: %d", static_cast<int>(instance->bootloader_state));
    toka_event_loop_stop(instance->event_loop);
}

static void sl_updater_send_byte(SlUpdater* instance, uint8_t byte) {
    toka_hal_serial_tx(instance->serial_handle, &byte, 1, TokaWaitForever);
}

// Changing the port's rate or arming the rate detection disables the port,
// which discards a frame still on the line: before either, wait until the
// byte just handed over has left (one 10-bit frame at `baud`).
static void sl_updater_wait_frame(uint32_t baud) {
    // Rounds up and adds one microsecond: at 115200 baud a frame takes 86.8 us, which becomes 88.
    toka_delay_us((10U * 1000000U + baud - 1U) / baud + 1U);
}

// Searches the received text; a match discards all of it.
static bool sl_updater_take(SlUpdater* instance, const char* text) {
    // Without a match the text stays, so the next reception can complete a prompt that has arrived
    // only in part.
    if (toka_string_search_str(instance->rx_string, text, 0) == TOKA_STRING_FAILURE) return false;
    toka_string_reset(instance->rx_string);
    return true;
}

static void sl_updater_report(SlUpdater* instance, SlUpdaterProgressPhase phase, uint8_t pct) {
    if (instance->progress_callback) {
        instance->progress_callback(phase, pct, instance->progress_callback_context);
    }
}

// Kermit I/O: reads the firmware file, writes to the port.
static int32_t sl_updater_kermit_read(void* context, uint8_t* buffer, size_t size) {
    auto* instance = static_cast<SlUpdater*>(context);
    const size_t read = storage_file_read(instance->firmware_file, buffer, size);
    // A read error becomes -1, which keeps it distinct from the 0 returned at the end of the file.
    if (storage_file_get_error(instance->firmware_file) != FSE_OK) return -1;
    if (read > 0 && instance->progress_callback) {
        const uint64_t position = storage_file_tell(instance->firmware_file);
        // The extra byte keeps the upload below 100 percent: at the end of a 1000-byte file,
        // 100000 / 1001 gives 99. The figure follows what has been read from the file, not what
        // the peer has acknowledged.
        const uint64_t total = storage_file_size(instance->firmware_file) + 1;
        sl_updater_report(instance, SlUpdaterProgressPhaseUploading,
                          static_cast<uint8_t>(position * 100U / total));
    }
    return static_cast<int32_t>(read);
}

static size_t sl_updater_kermit_send(void* context, const uint8_t* data, size_t size) {
    auto* instance = static_cast<SlUpdater*>(context);
    TOKA_LOG_T(TAG, "Sending %d bytes", static_cast<int>(size));
    toka_hal_serial_tx(instance->serial_handle, data, size, TokaWaitForever);
    return size;
}

static const KermitIo sl_updater_kermit_io = {sl_updater_kermit_read, sl_updater_kermit_send};

static void sl_updater_step(SlUpdater* instance) {
    // Runs once for each reception and advances by at most one state. A match empties the string,
    // so the next prompt is searched only in text that arrives afterwards. When the awaited text
    // is not there yet, the state returns without sending, except in the new leader state.
    const SlUpdaterBaudeRate* row = sl_updater_row(instance);
    switch (instance->bootloader_state) {
        case Si917BootloaderStateInit:
            if (!sl_updater_take(instance, kTextEnterU)) return;
            sl_updater_send_byte(instance, kLeader);
            TOKA_LOG_I(TAG, "Leader sent: %c", kLeader);
            instance->bootloader_state = Si917BootloaderStateBoot;
            return;
        case Si917BootloaderStateBoot:
            if (!sl_updater_take(instance, kTextChangeBaud)) return;
            sl_updater_send_byte(instance, 'b');
            TOKA_LOG_I(TAG, "UART Baud Rate change request sent: %c", 'b');
            instance->bootloader_state = Si917BootloaderStateChangeBaudRate;
            return;
        case Si917BootloaderStateChangeBaudRate:
            // Waits for the last menu line, so the key is not sent while the menu is still coming
            // in.
            if (!sl_updater_take(instance, kTextBaudMenuEnd)) return;
            sl_updater_send_byte(instance, static_cast<uint8_t>(row->choice[0]));
            TOKA_LOG_I(TAG, "UART Baud Rate speed request sent: %s", row->choice);
            // The key must leave at the boot rate; switching the port at once would cut it off.
            sl_updater_wait_frame(kBootBaud);
            toka_hal_serial_set_baud_rate(instance->serial_handle, row->baudrate);
            TOKA_LOG_I(TAG, "Reference baud set %ld",
                       static_cast<long>(toka_hal_serial_get_baud_rate(instance->serial_handle)));
            sl_updater_send_byte(instance, kLeader);
            // The leader now travels at the new rate, so the wait is computed from that rate: 12
            // us at 921600 baud.
            sl_updater_wait_frame(row->baudrate);
            // A failure is only logged and the dialogue goes on. If no confirmation can then be
            // read, the watchdog or the deadline ends the run.
            if (toka_hal_serial_set_auto_baud_rate(instance->serial_handle,
                                                   TokaHalSerialAutoBaudRateMode0x55Frame,
                                                   kAutoBaudTimeoutMs)) {
                TOKA_LOG_I(
                    TAG, "Baud rate auto set %ld",
                    static_cast<long>(toka_hal_serial_get_baud_rate(instance->serial_handle)));
            } else {
                TOKA_LOG_E(TAG, "Baud rate auto set failed");
            }
            instance->bootloader_state = Si917BootloaderStateChangeBaudRateNewLeader;
            return;
        case Si917BootloaderStateChangeBaudRateNewLeader:
            // Sent on every reception in this state, before the text is searched, so the leader is
            // repeated until the confirmation has been seen.
            sl_updater_send_byte(instance, kLeader);
            TOKA_LOG_I(TAG, "New Leader sent: %c", kLeader);
            if (sl_updater_take(instance, kTextBaudUpdated)) {
                TOKA_LOG_I(TAG, "BL baud rate set to %ld", static_cast<long>(row->baudrate));
                instance->bootloader_state = Si917BootloaderStateSetImageType;
            }
            return;
        case Si917BootloaderStateSetImageType: {
            if (!sl_updater_take(instance, kTextNextCommand)) return;
            toka_delay_ms(10);
            const uint8_t type = instance->is_stack_image ? 'B' : '4';
            sl_updater_send_byte(instance, type);
            TOKA_LOG_I(TAG, "Image type set to: %c", type);
            instance->bootloader_state = Si917BootloaderStateSetImageSlot;
            return;
        }
        case Si917BootloaderStateSetImageSlot: {
            // The wireless stack and the application image get different slot prompts and keys;
            // the same flag must pick both, as it did for the image type.
            if (!sl_updater_take(instance,
                                 instance->is_stack_image ? kTextWirelessSlot : kTextM4Slot)) {
                return;
            }
            const uint8_t slot = instance->is_stack_image ? '0' : '1';
            sl_updater_send_byte(instance, slot);
            TOKA_LOG_I(TAG, "Image slot set to: %c", slot);
            instance->bootloader_state = Si917BootloaderStateKermitInit;
            return;
        }
        case Si917BootloaderStateKermitInit:
            if (!sl_updater_take(instance,
                                 instance->is_stack_image ? kTextSendNwp : kTextSendMcu)) {
                return;
            }
            TOKA_LOG_W(TAG, "Kermit init");
            // Set before the sender starts, so that a failed start leaves the run in the Kermit
            // state rather than in the prompt state before it.
            instance->bootloader_state = Si917BootloaderStateKermitSend;
            if (!kermit_start(instance->kermit, kKermitTimeoutSeconds)) {
                TOKA_LOG_E(TAG, "Kermit error");
                sl_updater_stop(instance);
            }
            return;
        case Si917BootloaderStateKermitSend:
            if (kermit_is_active(instance->kermit)) {
                const size_t size = toka_string_size(instance->rx_string);
                bool ok = true;
                if (size) {
                    // Passed with an explicit size because these are packet bytes, not text. The
                    // pointer belongs to the string, so the string may be emptied only after this
                    // call.
                    ok = kermit_feed_serial_data(
                        instance->kermit,
                        reinterpret_cast<const uint8_t*>(toka_string_get_cstr(instance->rx_string)),
                        size);
                }
                // Emptied whatever the outcome, so that no byte is fed to the receiver twice.
                toka_string_reset(instance->rx_string);
                if (!ok) {
                    TOKA_LOG_E(TAG, "Kermit error");
                    sl_updater_stop(instance);
                }
                return;
            }
            // The first reception after the transfer; its text is examined at the next one.
            TOKA_LOG_I(TAG, "Kermit upload complete");
            instance->bootloader_state = Si917BootloaderStateWaitInstall;
            sl_updater_report(instance, SlUpdaterProgressPhaseAwaitingInstall, 0);
            return;
        case Si917BootloaderStateWaitInstall:
            if (sl_updater_take(instance, kTextInstallOk)) {
                TOKA_LOG_W(TAG, "Install success");
                instance->bootloader_state = Si917BootloaderStateInstallSuccess;
                sl_updater_stop(instance);
            } else if (sl_updater_take(instance, kTextInstallFailed)) {
                TOKA_LOG_E(TAG, "Install failed");
                instance->bootloader_state = Si917BootloaderStateInstallFail;
                sl_updater_stop(instance);
            }
            return;
        case Si917BootloaderStateInstallSuccess:
        case Si917BootloaderStateInstallFail:
            sl_updater_stop(instance);
            return;
        default:
            TOKA_LOG_E(TAG, "Invalid state: %d", static_cast<int>(instance->bootloader_state));
            sl_updater_stop(instance);
            return;
    }
}

// Interrupt context: hand every waiting byte to the loop. What does not fit
// in the stream buffer is dropped; the interrupt cannot wait.
static void sl_updater_serial_rx(TokaHalSerialHandle* handle, TokaHalSerialRxEvent event,
                                 void* context) {
    // Bytes are only queued here; searching, answering and timer work happen on the loop's thread
    // in sl_updater_rx_event.
    auto* instance = static_cast<SlUpdater*>(context);
    if (!(event & TokaHalSerialRxEventData)) return;
    while (toka_hal_serial_rx_available(handle)) {
        const uint8_t byte = toka_hal_serial_rx(handle);
        toka_stream_buffer_send(instance->rx_buffer, &byte, 1, 0);
    }
}

static void sl_updater_rx_event(void* object, void* context) {
    auto* instance = static_cast<SlUpdater*>(context);
    auto* buffer = static_cast<TokaStreamBuffer*>(object);
    // Any reception counts as a sign of life, even text that matches nothing. The stored period is
    // used, so once the watchdog has switched to the install timeout, later receptions keep that
    // longer period.
    toka_event_loop_timer_start(instance->idle_timer, instance->watchdog_period_ms);
    uint8_t chunk[64];
    size_t n;
    // Empties the buffer without waiting before the state machine runs, so a prompt spread over
    // several chunks is searched as one piece.
    while ((n = toka_stream_buffer_receive(buffer, chunk, sizeof(chunk), 0)) > 0) {
        for (size_t i = 0; i < n; i++) {
            // The string is zero-terminated: a received NUL would hide what follows.
            toka_string_push_back(instance->rx_string,
                                  chunk[i] ? static_cast<char>(chunk[i]) : '\xFF');
        }
    }
    sl_updater_step(instance);
    // Trimming comes after the step, when the whole text has been searched. The longest prompt has
    // 35 characters, so 34 are kept: from 100 characters without a match, the first 66 go.
    const size_t size = toka_string_size(instance->rx_string);
    if (size > kRxKeep) toka_string_right(instance->rx_string, size - kRxKeep);
}

static void sl_updater_watchdog(void* context) {
    auto* instance = static_cast<SlUpdater*>(context);
    const uint32_t install_ms = uint32_t{instance->install_timeout_seconds} * 1000U;
    // The first silence after the upload only changes the period to the install timeout; the next
    // one ends the run. With a timeout of 3 s both periods are equal, so the first silence already
    // ends it.
    if (instance->bootloader_state == Si917BootloaderStateWaitInstall &&
        instance->watchdog_period_ms != install_ms) {
        // Stored as well as started, because receptions restart the timer from this field and the
        // tick compares against it.
        instance->watchdog_period_ms = install_ms;
        toka_event_loop_timer_start(instance->idle_timer, install_ms);
        TOKA_LOG_I(TAG, "Setting install timeout to %d seconds",
                   static_cast<int>(instance->install_timeout_seconds));
        return;
    }
    TOKA_LOG_W(TAG, "Watchdog expired");
    sl_updater_stop(instance);
}

static void sl_updater_tick(void* context) {
    auto* instance = static_cast<SlUpdater*>(context);
    // The deadline catches what the watchdog cannot: a peer that keeps sending without getting
    // anywhere. The unsigned subtraction stays right when the tick counter wraps during a run.
    if (toka_get_tick() - instance->run_start_tick >= instance->run_deadline_ms) {
        TOKA_LOG_E(TAG, "Attempt deadline expired");
        sl_updater_stop(instance);
        return;
    }
    const uint32_t install_ms = uint32_t{instance->install_timeout_seconds} * 1000U;
    // Reports only once the timer really runs with the install period; before that, its remaining
    // time would belong to the short period. The test for a non-zero timeout also guards the
    // division below.
    if (instance->bootloader_state == Si917BootloaderStateWaitInstall && install_ms &&
        instance->watchdog_period_ms == install_ms &&
        toka_event_loop_timer_get_interval(instance->idle_timer) == install_ms) {
        const uint32_t remaining = toka_event_loop_timer_get_remaining_time(instance->idle_timer);
        // With 30000 ms in total and 22500 ms remaining, 7500 ms have elapsed and 25 percent is
        // reported. A remaining time above the total counts as no time elapsed.
        const uint32_t elapsed = install_ms > remaining ? install_ms - remaining : 0;
        sl_updater_report(instance, SlUpdaterProgressPhaseAwaitingInstall,
                          static_cast<uint8_t>(uint64_t{elapsed} * 100U / install_ms));
    }
}

SlUpdater* sl_updater_alloc(void) {
    TOKA_LOG_I(TAG, "Starting");
    // The memory is not cleared, so a field that sl_updater_run does not set must get its first
    // value here.
    auto* instance = static_cast<SlUpdater*>(malloc(sizeof(SlUpdater)));
    instance->event_loop = toka_event_loop_alloc();
    instance->rx_buffer = toka_stream_buffer_alloc(kRxBufferSize, 1);
    instance->rx_string = toka_string_alloc();
    instance->bootloader_version = toka_string_alloc();
    instance->serial_handle = nullptr;
    instance->kermit = kermit_alloc(&sl_updater_kermit_io, instance);
    instance->storage = static_cast<Storage*>(toka_record_open(RECORD_STORAGE));
    instance->firmware_file = storage_file_alloc(instance->storage);
    // Periodic, so that it can expire again without a restart, but not started until a run begins.
    instance->idle_timer = toka_event_loop_timer_alloc(instance->event_loop, sl_updater_watchdog,
                                                       TokaEventLoopTimerTypePeriodic, instance);
    instance->progress_callback = nullptr;
    instance->progress_callback_context = nullptr;
    instance->bootloader_state = Si917BootloaderStateInit;
    instance->bootloader_mode = Si917BootloaderModeDefault;
    instance->running = false;
    toka_event_loop_subscribe_stream_buffer(instance->event_loop, instance->rx_buffer,
                                            TokaEventLoopEventIn, sl_updater_rx_event, instance);
    toka_event_loop_tick_set(instance->event_loop, kTickMs, sl_updater_tick, instance);
    return instance;
}

void sl_updater_free(SlUpdater* instance) {
    toka_check(instance);
    toka_check(!instance->running);
    // The tick, the buffer subscription and the timer are detached while the loop still exists;
    // the loop itself is freed after everything that was attached to it.
    toka_event_loop_tick_set(instance->event_loop, 0, nullptr, nullptr);
    toka_event_loop_unsubscribe(instance->event_loop, instance->rx_buffer);
    toka_event_loop_timer_free(instance->idle_timer);
    storage_file_free(instance->firmware_file);
    toka_record_close(RECORD_STORAGE);
    kermit_free(instance->kermit);
    toka_string_free(instance->bootloader_version);
    toka_string_free(instance->rx_string);
    toka_stream_buffer_free(instance->rx_buffer);
    toka_event_loop_free(instance->event_loop);
    free(instance);
    TOKA_LOG_I(TAG, "Stopped");
}

void sl_updater_set_progress_callback(SlUpdater* instance, SlUpdaterProgressCallback callback,
                                      void* context) {
    toka_check(instance);
    instance->progress_callback = callback;
    instance->progress_callback_context = context;
}

Si917BootloaderState sl_updater_get_state(const SlUpdater* instance) {
    toka_check(instance);
    return instance->bootloader_state;
}

SlUpdaterStatus sl_updater_run(SlUpdater* instance, const char* firmware_path, bool is_stack_image,
                               uint8_t install_timeout_seconds, uint8_t baud_throttle) {
    toka_check(instance);
    toka_check(firmware_path);
    toka_check(!instance->running);
    // Blocks the calling thread until the dialogue has ended. The instance may be run again
    // afterwards, and everything an earlier attempt left behind is reset before the port is
    // opened.
    toka_check(baud_throttle <= 6);
    // A folder opens as nothing readable, so it fails here like a missing file.
    if (!storage_file_open(instance->firmware_file, firmware_path, FSAM_READ, FSOM_OPEN_EXISTING) ||
        storage_file_is_dir(instance->firmware_file)) {
        storage_file_close(instance->firmware_file);
        TOKA_LOG_E(TAG, "Failed to open firmware file");
        return SlUpdaterStatusFileNotFound;
    }
    instance->running = true;
    instance->is_stack_image = is_stack_image;
    instance->install_timeout_seconds = install_timeout_seconds;
    instance->baud_throttle = baud_throttle;
    // A transfer cut short by an earlier attempt must not leave its state to this one.
    kermit_reset_state(instance->kermit);
    toka_string_reset(instance->rx_string);
    // Bytes left over from an earlier attempt belong to a dialogue that is over.
    uint8_t stale[64];
    while (toka_stream_buffer_receive(instance->rx_buffer, stale, sizeof(stale), 0) > 0) {
    }
    instance->run_start_tick = toka_get_tick();
    // Uses the same row as the baud rate change, so a slower retry also gets a longer deadline.
    // Storage must be open by now, since the file's size goes into it.
    instance->run_deadline_ms =
        sl_updater_attempt_deadline_ms(storage_file_size(instance->firmware_file),
                                       sl_updater_row(instance)->baudrate, install_timeout_seconds);
    instance->watchdog_period_ms = kWatchdogMs;
    // Armed before the loop runs, so a module that never says anything also ends the run.
    toka_event_loop_timer_start(instance->idle_timer, kWatchdogMs);
    instance->bootloader_state = Si917BootloaderStateInit;

    instance->serial_handle = toka_hal_serial_control_acquire(TokaHalSerialIdUsart2);
    toka_check(instance->serial_handle);
    toka_hal_serial_init(instance->serial_handle, kBootBaud);
    // The callback is in place before reception starts, and reception before the reset, so that
    // the first prompt is not missed.
    toka_hal_serial_set_rx_callback(instance->serial_handle, sl_updater_serial_rx, instance);
    toka_hal_serial_async_rx_start(instance->serial_handle, false);

    toka_hal_power_reset_917(true);
    sl_updater_send_byte(instance, 0x00);

    // Returns after sl_updater_stop has been called from one of the loop's callbacks.
    toka_event_loop_run(instance->event_loop);

    toka_hal_power_reset_917(false);
    // Reception stops before the callback is removed and the handle released, as the interrupt
    // uses both the handle and the instance.
    toka_hal_serial_async_rx_stop(instance->serial_handle);
    toka_hal_serial_set_rx_callback(instance->serial_handle, nullptr, nullptr);
    toka_hal_serial_control_release(instance->serial_handle);
    instance->serial_handle = nullptr;
    toka_event_loop_timer_stop(instance->idle_timer);
    storage_file_close(instance->firmware_file);
    instance->running = false;
    // Only a reported install success counts. A timeout, a Kermit error and a refused install all
    // give the same failure; sl_updater_get_state tells them apart by where they stopped.
    return instance->bootloader_state == Si917BootloaderStateInstallSuccess
               ? SlUpdaterStatusOk
               : SlUpdaterStatusFailure;
}
