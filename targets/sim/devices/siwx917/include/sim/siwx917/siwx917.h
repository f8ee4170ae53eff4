// The SiWx917 Wi-Fi module of the virtual board, as the main controller sees
// it on USART2 and on its reset and boot-select lines.
//
// Released from reset with boot-select low it enters its boot ROM, which
// talks a text menu at 115200 baud: a leader key, the main menu, the baud
// rate menu with its leader handshake at the new rate, image type and slot,
// a Kermit upload and, after the install time, the install result. Released
// with boot-select high it runs its application and stays silent.
//
// The model is driven by bytes and virtual time (nanoseconds), so a UART
// model can connect it:
//  - every byte the controller sends is passed to receive() at the instant
//    its stop bit ends, with the controller's baud rate (a byte sent at a
//    rate other than the module's arrives broken and is dropped);
//  - advance(now) runs what is due; next_event_ns() tells when to call it;
//  - pop_output(now) hands out the module's bytes whose stop bit has ended by
//    `now`, each with the rate it was sent at (a receiver at another rate
//    should see a broken byte). Bytes of one burst share one instant.
#pragma once

#include <sim/siwx917/kermit_receiver.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::siwx917 {

inline constexpr uint32_t kBootBaud = 115200;
inline constexpr uint64_t kNsPerSecond = 1'000'000'000ULL;

// Rates of the baud menu, by key '0'..'5'.
inline constexpr uint32_t kMenuBauds[6] = {9600, 38400, 230400, 460800, 921600, 115200};

enum class ImageType : uint8_t { Wireless, M4 };

struct StoredImage;

struct Scenario {
    uint64_t boot_delay_ns = 60'000'000;    // reset release to the leader prompt
    uint64_t reply_delay_ns = 50'000;       // reaction to a key or a packet
    uint64_t confirm_delay_ns = 2'000'000;  // leader echo at the new rate to the confirmation
    uint64_t menu_delay_ns = 20'000'000;    // confirmation to the main menu
    uint64_t line_delay_ns = 10'000'000;    // last ACK to the module's own line
    uint64_t install_duration_ns = 4 * kNsPerSecond;  // own line to the result
    bool install_fails = false;                       // every install: "Upgradation Failed"
    uint32_t failing_installs = 0;                    // the first n installs fail
    // At this rate the leader's echo, the confirmation and the main menu go
    // out back to back, so a controller busy for a moment after its rate
    // change finds both texts in one reception.
    uint32_t burst_confirmation_baud = 0;
    bool burst_confirmation = false;            // the same at every rate
    bool silent_after_last_ack = false;         // nothing after the transfer
    uint32_t unanswered_baud = 0;               // after switching to this rate it stays silent
    uint32_t garble_every_nth_kermit_byte = 0;  // corrupts every n-th byte it sends in the upload
    // Printable noise of this many bytes right behind the first main menu at
    // the new rate (more than the controller can buffer while it pauses).
    uint32_t noise_after_menu = 0;
    // In the upload it answers no packet but sends a noise byte every period.
    uint64_t babble_period_ns = 0;
    ReceiverSettings receiver;
    ReceiverFaults receiver_faults;
    // The upload and install faults above (install_fails, failing_installs,
    // silent_after_last_ack, garbling, receiver_faults) hit only this image
    // type; unset: both.
    std::optional<ImageType> faults_only_for;
    std::string store_dir;  // installed images are written here ("" = memory only)
    // Called before and after an installed image is committed to the store
    // (the image's `path` is set in both calls).
    std::function<void(const StoredImage& image, bool after)> commit_listener;
};

struct TxByte {
    uint8_t value;
    uint32_t baud;
    uint64_t at_ns;  // end of the stop bit
};

struct StoredImage {
    ImageType type;
    char slot;
    std::vector<uint8_t> data;
    std::string file_name;  // as announced by the sender
    bool installed;         // the result was "Upgradation Successful"
    std::string path;       // written file ("" when not written)
};

class Siwx917 {
  public:
    enum class Phase {
        InReset,
        Booting,
        Application,
        AwaitLeader,
        Menu,
        BaudMenu,
        BaudLeader,
        Silent,
        SlotSelect,
        Upload,
        Installing,
    };

    explicit Siwx917(Scenario scenario = {});

    // Lines (high = released / normal boot). Pins start high (pulled up).
    void set_reset_line(bool high, uint64_t now_ns);
    void set_boot_select_line(bool high, uint64_t now_ns);
    // A byte from the controller whose stop bit ended at `now_ns`.
    void receive(uint8_t byte, uint32_t baud, uint64_t now_ns);
    void advance(uint64_t now_ns);
    std::optional<uint64_t> next_event_ns() const;
    std::optional<TxByte> pop_output(uint64_t now_ns);
    // How many of the controller's next bytes change nothing but the model's
    // own state when they come (none of them kQuietStop): the rest of a
    // Kermit packet's data field in the upload. Such bytes may be passed to
    // receive() late, as long as it is before the model's next event.
    size_t quiet_bytes() const;
    static constexpr int kQuietStop = 0x01;  // a MARK starts a new packet

    Phase phase() const { return phase_; }
    uint32_t baud() const { return baud_; }
    const std::vector<StoredImage>& images() const { return images_; }
    // The upload in progress or the last one (null before the first).
    const KermitReceiver* receiver() const { return receiver_.get(); }
    // Every byte the module has sent (for diagnostics).
    const std::string& transcript() const { return transcript_; }
    uint64_t boots() const { return boots_; }

  private:
    struct Action {
        uint64_t at_ns;
        std::function<void(uint64_t)> run;
    };

    void emit(const std::string& text, uint64_t not_before_ns, bool burst = false);
    void emit(const std::vector<uint8_t>& bytes, uint64_t not_before_ns, bool burst = false);
    void schedule(uint64_t at_ns, std::function<void(uint64_t)> run);
    void enter_bootloader(uint64_t now_ns);
    void main_menu(uint64_t now_ns);
    void on_key(uint8_t key, uint64_t now_ns);
    void on_upload_byte(uint8_t byte, uint64_t now_ns);
    void upload_done(uint64_t now_ns);
    void arm_receiver_timeout(uint64_t now_ns);
    void babble(uint64_t now_ns);
    uint64_t byte_time_ns() const;
    bool faulty() const;  // the faults apply to the current image

    Scenario scenario_;
    Phase phase_ = Phase::Application;
    bool reset_high_ = true;
    bool boot_select_high_ = true;
    uint32_t baud_ = kBootBaud;
    ImageType image_type_ = ImageType::Wireless;
    char slot_ = '0';
    std::unique_ptr<KermitReceiver> receiver_;
    uint64_t receiver_deadline_ns_ = 0;
    uint64_t tx_free_ns_ = 0;  // end of the last byte sent
    uint64_t kermit_bytes_sent_ = 0;
    std::vector<Action> actions_;
    std::deque<TxByte> output_;
    std::vector<StoredImage> images_;
    std::string transcript_;
    uint64_t boots_ = 0;
    uint64_t installs_ = 0;
    bool noise_sent_ = false;
};

}  // namespace sim::siwx917
