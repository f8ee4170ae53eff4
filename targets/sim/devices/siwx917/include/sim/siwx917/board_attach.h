// Puts the SiWx917 model on the virtual board: its UART on USART2 and its
// reset and boot-select lines on the GPIO pins the firmware drives.
//
//   sim::uart::Uart usart2(sim::uart::usart2_config());
//   sim::gpio::GpioBank gpio;
//   sim::siwx917::Scenario scenario;          // install time, faults, store_dir
//   auto module = sim::siwx917::siwx917_board_attach(usart2, gpio, scenario);
//   ... sim_board_run(...) ...
//   module->images();                         // what the boot ROM accepted
//
// Wiring: PA4 is the module's reset (low: held in reset), PC7 its boot
// select (low while reset is released: boot ROM); both have pull-ups on the
// board, so the module runs its application whenever the firmware leaves
// the pins analog. Every byte the firmware sends reaches the model with the
// rate USART2 was programmed to, as at the end of its frame: the attachment
// is the port's peer, so the bytes of a Kermit packet's data field come in
// batches, each with its own instant, and before anything the model does at
// an instant of its own (its events, the lines) the port hands over what
// ended until then. The model's bytes go
// back through USART2's far end at the model's rate, queued behind each
// other (a byte reaches the port one frame after the model released it).
//
// The attachment lasts as long as the returned object, which must not
// outlive the port or the GPIO bank. At the start of every board run the
// module powers on afresh (images accepted in earlier runs are kept).
#pragma once

#include <sim/gpio/gpio.h>
#include <sim/siwx917/siwx917.h>
#include <sim/uart/uart.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim::siwx917 {

inline constexpr gpio::Port kResetPort = gpio::A;
inline constexpr unsigned kResetPin = 4;
inline constexpr gpio::Port kBootSelectPort = gpio::C;
inline constexpr unsigned kBootSelectPin = 7;

class Siwx917Attachment final : private uart::LinePeer {
  public:
    Siwx917Attachment(uart::Uart& usart2, gpio::GpioBank& gpio, Scenario scenario);
    ~Siwx917Attachment();
    Siwx917Attachment(const Siwx917Attachment&) = delete;
    Siwx917Attachment& operator=(const Siwx917Attachment&) = delete;

    // The model of the current run.
    Siwx917& model() { return *model_; }
    // Every image the boot ROM received, over all runs, in order.
    std::vector<StoredImage> images() const;
    // Sets the store's commit listener (Scenario::commit_listener) for this
    // run and the following ones.
    void set_commit_listener(std::function<void(const StoredImage&, bool)> listener);
    // Bytes the firmware sent to the module (with the rate they were sent at).
    const std::vector<TxByte>& from_controller() const { return from_controller_; }

  private:
    struct Shared;
    void power_on();
    void take(const std::vector<uart::PeerByte>& bytes) override;
    Quiet quiet() const override;
    void on_line(bool reset_line, bool level, uint64_t cycle);
    void pump();
    static void on_event(void* ctx);

    uart::Uart& uart_;
    gpio::GpioBank& gpio_;
    Scenario scenario_;
    std::unique_ptr<Siwx917> model_;
    std::vector<StoredImage> earlier_images_;
    std::vector<TxByte> from_controller_;
    std::shared_ptr<Shared> shared_;  // lets listeners outlive this object harmlessly
    uint64_t event_id_ = 0;
    uint64_t event_at_ = 0;
    bool in_step_ = false;  // in one of its own steps: the step schedules the next event
};

// Attaches a SiWx917 model with `scenario` (see Scenario for the install
// time and the failure modes) to USART2 and the GPIO lines.
std::unique_ptr<Siwx917Attachment> siwx917_board_attach(uart::Uart& usart2, gpio::GpioBank& gpio,
                                                        Scenario scenario = {});

// One scenario setting for the module, as a runner's scenario file names it
// ("siwx917_<key> = <value>"; `key` is given without the prefix):
//   install_time           time of the install (e.g. 12s, 500ms)
//   install_fails          true|false, or n: the first n installs fail
//   burst_baud             rate at which the confirmation and the menu come back to back
//   silent_after_last_ack  true|false
//   unanswered_baud        rate at which the module falls silent after the rate change
//   garble_every           corrupt every n-th byte of its Kermit answers
//   nak_storm_from         NAK every packet from the n-th on (0: the Send-Init)
//   drop_answer_to         drop the first answer to the n-th packet
//   babble_period          in the upload: answer nothing, a noise byte every period
//   noise_after_menu       n bytes of noise behind the first menu at the new rate
//   faults_for             nwp|m4|both: which image the upload and install faults hit
//   maxlx                  the receiver's extended maximum
//   store_dir              folder for the installed images
// False (with `error`) for an unknown key or a bad value.
bool parse_siwx917_setting(const std::string& key, const std::string& value, Scenario* scenario,
                           std::string* error);

}  // namespace sim::siwx917
