// One SiWx917 boot ROM dialogue on USART2: reset into the boot ROM, raise the
// baud rate, choose image type and slot, send the image with Kermit and wait
// for the install result. Runs its own event loop on the calling thread.
#pragma once

#include <cstdint>

typedef enum {
    SlUpdaterStatusOk = 0,
    SlUpdaterStatusFileNotFound = 1,
    SlUpdaterStatusFailure = 2,
} SlUpdaterStatus;

typedef enum {
    SlUpdaterProgressPhaseUploading = 0,        // percentage of the file sent
    SlUpdaterProgressPhaseAwaitingInstall = 1,  // percentage of the install timeout elapsed
    SlUpdaterProgressPhaseNone = 2,
} SlUpdaterProgressPhase;

typedef enum {
    Si917BootloaderStateInit = 0,
    Si917BootloaderStateBoot = 1,
    Si917BootloaderStateChangeBaudRate = 2,
    Si917BootloaderStateChangeBaudRateNewLeader = 3,
    Si917BootloaderStateChangeBaudRateSuccess = 4,  // never entered
    Si917BootloaderStateSetImageType = 5,
    Si917BootloaderStateSetImageSlot = 6,
    Si917BootloaderStateKermitInit = 7,
    Si917BootloaderStateKermitSend = 8,
    Si917BootloaderStateWaitInstall = 9,
    Si917BootloaderStateInstallSuccess = 10,
    Si917BootloaderStateInstallFail = 11,
} Si917BootloaderState;

typedef enum {
    Si917BootloaderModeDefault = 0,
} Si917BootloaderMode;

typedef struct {
    const char* choice;  // menu key sent
    uint32_t baudrate;
} SlUpdaterBaudeRate;

// Indexed by the baud throttle; a throttle above the last row uses it.
extern const SlUpdaterBaudeRate sl_updater_baudrate[6];

typedef void (*SlUpdaterProgressCallback)(SlUpdaterProgressPhase phase, uint8_t percentage,
                                          void* context);

typedef struct SlUpdater SlUpdater;

SlUpdater* sl_updater_alloc(void);
void sl_updater_free(SlUpdater* instance);
void sl_updater_set_progress_callback(SlUpdater* instance, SlUpdaterProgressCallback callback,
                                      void* context);
SlUpdaterStatus sl_updater_run(SlUpdater* instance, const char* firmware_path, bool is_stack_image,
                               uint8_t install_timeout_seconds, uint8_t baud_throttle);
// Where the last run ended.
Si917BootloaderState sl_updater_get_state(const SlUpdater* instance);

// The attempt deadline: the worst-case wire time of the file (every byte
// prefixed) at `baudrate`, plus SL_UPDATER_DEADLINE_MARGIN_MS for the
// dialogue and the silent periods, plus the install timeout.
#define SL_UPDATER_DEADLINE_MARGIN_MS 30000U
uint32_t sl_updater_attempt_deadline_ms(uint64_t file_size, uint32_t baudrate,
                                        uint8_t install_timeout_seconds);
