/*
 * Simulates the serial boot loader of a wireless module on a virtual clock: line levels and
 * received bytes go in, time-stamped output bytes come out. The phase decides what a byte means: a
 * menu key, or upload data for the KermitReceiver. Replies go through emit(), which queues them at
 * the pace of the line, and delayed steps wait in actions_ until advance() runs them. Line
 * changes, receive() and pop_output() all call advance() first, so earlier work takes effect
 * before the new input. A caller learns from next_event_ns() when to look again.
 */
#include <sim/siwx917/siwx917.h>

#include <algorithm>
#include <fstream>

namespace sim::siwx917 {

namespace {

const char kLeaderPrompt[] = "\r\nBoot ROM ready\r\nEnter 'U' to continue\r\n";
const char kMainMenu[] =
    "\r\n== Boot menu ==\r\n"
    "B  Burn wireless image\r\n"
    "4  Burn M4 image\r\n"
    "b  Change UART Baud Rate\r\n"
    "1  Run default image\r\n"
    "Enter Next Command\r\n";
const char kBaudMenu[] =
    "\r\nSelect rate\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n";
const char kBaudConfirmation[] = "\r\nBaud Rate was updated successfully!\r\n";
const char kWirelessSlotPrompt[] = "\r\nEnter Wireless Image No(0-f)\r\n";
const char kM4SlotPrompt[] = "\r\nEnter M4 Image No(1-f)\r\n";
const char kWirelessSendPrompt[] = "\r\nSend NWP firmware(*.rps) ";
const char kM4SendPrompt[] = "\r\nSend MCU firmware(*.rps) ";
const char kInstallingLine[] = "\r\nImage received, installing\r\n";
const char kInstallOk[] = "\r\nUpgradation Successful\r\n";
const char kInstallFailed[] = "\r\nUpgradation Failed\r\n";
const char kUploadAborted[] = "\r\nUpload aborted\r\n";
const char kInvalidKey[] = "\r\nInvalid choice\r\n";

// Both ends must agree within 2 % for a byte to arrive intact.
bool rates_match(uint32_t a, uint32_t b) {
    // Integer form of the limit, measured against b: with b = 115200 a difference of 2304 passes
    // (2304 * 50 = 115200) and 2305 does not. Subtracting the smaller from the larger avoids
    // unsigned wrap, and 64 bits hold the product.
    const uint64_t diff = a > b ? a - b : b - a;
    return diff * 50 <= b;
}

// Only lower-case hex digits count, so 'A' to 'F' are refused; M4 slots start at 1.
bool slot_key(uint8_t key, ImageType type) {
    const bool hex = (key >= '0' && key <= '9') || (key >= 'a' && key <= 'f');
    return hex && !(type == ImageType::M4 && key == '0');
}

}  // namespace

Siwx917::Siwx917(Scenario scenario) : scenario_(std::move(scenario)) {}

// Ten bit times per byte: a start bit, eight data bits and a stop bit. At 115200 baud that is
// 86805 ns, rounded down.
uint64_t Siwx917::byte_time_ns() const { return 10ULL * kNsPerSecond / baud_; }

// Without a restriction the faults apply to both image types. With one, the answer depends on
// image_type_, so it is meaningful only after the menu key has set it.
bool Siwx917::faulty() const {
    return !scenario_.faults_only_for || *scenario_.faults_only_for == image_type_;
}

// Bytes follow each other from the later of not_before_ns and the end of what is already queued,
// each stamped with the time its last bit is out. This keeps output_ in time order, which
// pop_output() and next_event_ns() rely on when they look only at the front. The rate is stored
// per byte, so queued text keeps its old rate when baud_ changes.
void Siwx917::emit(const std::vector<uint8_t>& bytes, uint64_t not_before_ns, bool burst) {
    if (bytes.empty()) return;
    uint64_t t = std::max(not_before_ns, tx_free_ns_);
    const size_t first = output_.size();
    for (uint8_t b : bytes) {
        t += byte_time_ns();
        output_.push_back(TxByte{b, baud_, t});
        transcript_.push_back(static_cast<char>(b));
    }
    tx_free_ns_ = t;
    if (burst) {
        // A burst arrives in one piece: every byte takes the time of the last one, while the line
        // stays busy just as long.
        for (size_t i = first; i < output_.size(); i++) output_[i].at_ns = t;
    }
}

void Siwx917::emit(const std::string& text, uint64_t not_before_ns, bool burst) {
    emit(std::vector<uint8_t>(text.begin(), text.end()), not_before_ns, burst);
}

// The list is unsorted; advance() searches it for the earliest entry. Only a reset drops pending
// actions, so one that may outlive its phase must check the phase itself.
void Siwx917::schedule(uint64_t at_ns, std::function<void(uint64_t)> run) {
    actions_.push_back(Action{at_ns, std::move(run)});
}

void Siwx917::set_reset_line(bool high, uint64_t now_ns) {
    advance(now_ns);
    if (high == reset_high_) return;
    reset_high_ = high;
    if (!high) {
        // Held in reset: whatever was under way is lost, bytes on the wire too.
        phase_ = Phase::InReset;
        actions_.clear();
        output_.clear();
        receiver_deadline_ns_ = 0;
        baud_ = kBootBaud;
        return;
    }
    boots_++;
    // tx_free_ns_ may still lie ahead because of output the reset threw away; without this the
    // first prompt would wait for bytes that never leave.
    tx_free_ns_ = now_ns;
    // The boot select level counts only at this rising edge; a later change waits for the next
    // reset.
    if (boot_select_high_) {
        phase_ = Phase::Application;
        return;
    }
    phase_ = Phase::Booting;
    schedule(now_ns + scenario_.boot_delay_ns, [this](uint64_t t) { enter_bootloader(t); });
}

void Siwx917::set_boot_select_line(bool high, uint64_t now_ns) {
    advance(now_ns);
    boot_select_high_ = high;
}

void Siwx917::enter_bootloader(uint64_t now_ns) {
    phase_ = Phase::AwaitLeader;
    emit(kLeaderPrompt, now_ns);
}

// The phase changes at once though the text may be due later, so a key sent before the menu is out
// is already accepted.
void Siwx917::main_menu(uint64_t now_ns) {
    phase_ = Phase::Menu;
    emit(kMainMenu, now_ns);
}

void Siwx917::receive(uint8_t byte, uint32_t baud, uint64_t now_ns) {
    advance(now_ns);
    switch (phase_) {
        case Phase::InReset:
        case Phase::Booting:
        case Phase::Application:
        case Phase::Silent:
            return;
        // Installing also passes here; on_key() then drops the byte in its default case.
        default:
            break;
    }
    if (!rates_match(baud, baud_)) return;  // a broken frame: nothing usable arrives
    if (phase_ == Phase::Upload) {
        on_upload_byte(byte, now_ns);
    } else {
        on_key(byte, now_ns);
    }
}

void Siwx917::on_key(uint8_t key, uint64_t now_ns) {
    const uint64_t t = now_ns + scenario_.reply_delay_ns;
    switch (phase_) {
        case Phase::AwaitLeader:
            if (key == 'U') main_menu(t);
            return;
        case Phase::Menu:
            if (key == 'b') {
                phase_ = Phase::BaudMenu;
                emit(kBaudMenu, t);
            } else if (key == 'B' || key == '4') {
                image_type_ = key == 'B' ? ImageType::Wireless : ImageType::M4;
                phase_ = Phase::SlotSelect;
                emit(image_type_ == ImageType::Wireless ? kWirelessSlotPrompt : kM4SlotPrompt, t);
            }
            // Other keys (the leader repeated during the rate handshake) are ignored.
            return;
        case Phase::BaudMenu: {
            // This check also bounds the index into kMenuBauds: '0' to '5' give 0 to 5.
            if (key < '0' || key > '5') {
                emit(kInvalidKey, t);
                main_menu(t);
                return;
            }
            const uint32_t rate = kMenuBauds[key - '0'];
            // receive() drops every byte in Silent, so only a reset leads out of it.
            if (rate == scenario_.unanswered_baud) {
                phase_ = Phase::Silent;
                baud_ = rate;
                return;
            }
            // The new rate holds from the key on; the controller follows with its leader.
            baud_ = rate;
            tx_free_ns_ = std::max(tx_free_ns_, now_ns);
            phase_ = Phase::BaudLeader;
            return;
        }
        case Phase::BaudLeader:
            if (key != 'U') return;
            phase_ = Phase::Menu;
            if (scenario_.burst_confirmation || scenario_.burst_confirmation_baud == baud_) {
                emit(std::string("U") + kBaudConfirmation + kMainMenu, t, true);
                return;
            }
            emit(std::string("U"), t);
            schedule(t + scenario_.confirm_delay_ns, [this](uint64_t at) {
                emit(kBaudConfirmation, at);
                // Runs after the confirmation is queued, so tx_free_ns_ is the end of its last
                // byte and the menu delay counts from there.
                schedule(tx_free_ns_ + scenario_.menu_delay_ns, [this](uint64_t m) {
                    emit(kMainMenu, m);
                    // Sent once per object, since a reset leaves noise_sent_ set. It shares the
                    // menu's time but queues behind it.
                    if (scenario_.noise_after_menu && !noise_sent_) {
                        noise_sent_ = true;
                        std::string noise;
                        for (uint32_t i = 0; i < scenario_.noise_after_menu; i++) {
                            noise.push_back(static_cast<char>('a' + i % 26));
                        }
                        emit(noise, m);
                    }
                });
            });
            return;
        case Phase::SlotSelect:
            if (!slot_key(key, image_type_)) {
                emit(kInvalidKey, t);
                main_menu(t);
                return;
            }
            slot_ = static_cast<char>(key);
            phase_ = Phase::Upload;
            // Each upload gets a fresh receiver and byte count, so nothing carries over from an
            // aborted one. The zero deadline means no timeout runs until the first byte arrives.
            receiver_ = std::make_unique<KermitReceiver>(
                scenario_.receiver, faulty() ? scenario_.receiver_faults : ReceiverFaults{});
            kermit_bytes_sent_ = 0;
            receiver_deadline_ns_ = 0;
            emit(image_type_ == ImageType::Wireless ? kWirelessSendPrompt : kM4SendPrompt, t);
            if (scenario_.babble_period_ns) babble(t);
            return;
        default:
            return;
    }
}

// A deadline of 0 stands for no timer, which is also the result when the receiver reports no
// timeout.
void Siwx917::arm_receiver_timeout(uint64_t now_ns) {
    const uint64_t timeout = receiver_->timeout_ns();
    receiver_deadline_ns_ = timeout ? now_ns + timeout : 0;
}

// Each tick schedules the next; the first one outside Upload ends the chain.
void Siwx917::babble(uint64_t now_ns) {
    schedule(now_ns + scenario_.babble_period_ns, [this](uint64_t t) {
        if (phase_ != Phase::Upload) return;
        emit(std::string("~"), t);
        babble(t);
    });
}

void Siwx917::on_upload_byte(uint8_t byte, uint64_t now_ns) {
    if (scenario_.babble_period_ns) return;  // it hears nothing
    std::vector<uint8_t> answer = receiver_->feed(byte);
    // Every byte restarts the timer, so it measures silence on the line. The Done and Failed paths
    // below must clear it afterwards.
    arm_receiver_timeout(now_ns);
    if (!answer.empty()) {
        if (scenario_.garble_every_nth_kermit_byte && faulty()) {
            for (uint8_t& b : answer) {
                // The count runs across answers: with every 5th byte garbled and two answers of 8
                // bytes, byte 5 of the first and bytes 2 and 7 of the second get one bit flipped.
                if (++kermit_bytes_sent_ % scenario_.garble_every_nth_kermit_byte == 0) b ^= 0x10;
            }
        }
        emit(answer, now_ns + scenario_.reply_delay_ns);
    }
    switch (receiver_->status()) {
        case KermitReceiver::Status::Done:
            upload_done(now_ns);
            break;
        case KermitReceiver::Status::Failed:
            receiver_deadline_ns_ = 0;
            emit(kUploadAborted, now_ns + scenario_.reply_delay_ns);
            main_menu(now_ns + scenario_.reply_delay_ns);
            break;
        default:
            break;
    }
}

void Siwx917::upload_done(uint64_t now_ns) {
    phase_ = Phase::Installing;
    receiver_deadline_ns_ = 0;
    // Recorded before the install with installed false, so a failed or silent install still leaves
    // its data in images_.
    StoredImage image{image_type_, slot_, receiver_->data(), receiver_->file_name(), false, ""};
    images_.push_back(std::move(image));
    // Nothing is scheduled here, so the device stays mute in Installing until a reset.
    if (faulty() &&
        (scenario_.receiver_faults.silent_after_last_ack || scenario_.silent_after_last_ack)) {
        return;
    }
    // Settled now and captured, because installs_ moves on before the action runs. With
    // failing_installs at 2, installs 0 and 1 fail and the third succeeds.
    const bool fails =
        faulty() && (scenario_.install_fails || installs_ < scenario_.failing_installs);
    installs_++;
    const uint64_t line_at = now_ns + scenario_.line_delay_ns;
    schedule(line_at, [this, fails](uint64_t t) {
        emit(kInstallingLine, t);
        // The install starts once the line is out.
        schedule(tx_free_ns_ + scenario_.install_duration_ns, [this, fails](uint64_t r) {
            // Still this upload's image: Installing accepts no keys that could start another, and
            // a reset drops the action.
            StoredImage& stored = images_.back();
            if (fails) {
                emit(kInstallFailed, r);
            } else {
                stored.installed = true;
                if (!scenario_.store_dir.empty()) {
                    stored.path = scenario_.store_dir + "/" +
                                  (stored.type == ImageType::Wireless ? "wireless" : "m4") +
                                  "_slot" + stored.slot + ".rps";
                    if (scenario_.commit_listener) scenario_.commit_listener(stored, false);
                    {
                        // The inner scope closes the file before the second listener call, so that
                        // call comes after the data is flushed.
                        std::ofstream out(stored.path, std::ios::binary | std::ios::trunc);
                        out.write(reinterpret_cast<const char*>(stored.data.data()),
                                  static_cast<std::streamsize>(stored.data.size()));
                    }
                    if (scenario_.commit_listener) scenario_.commit_listener(stored, true);
                }
                emit(kInstallOk, r);
            }
            main_menu(r + scenario_.reply_delay_ns);
        });
    });
}

void Siwx917::advance(uint64_t now_ns) {
    for (;;) {
        // Earliest due action first; actions may schedule more.
        auto due =
            std::min_element(actions_.begin(), actions_.end(),
                             [](const Action& a, const Action& b) { return a.at_ns < b.at_ns; });
        const bool action_due = due != actions_.end() && due->at_ns <= now_ns;
        // A timeout goes first only if strictly earlier; on a tie the action runs, and it may end
        // the upload.
        const bool timeout_due = phase_ == Phase::Upload && receiver_deadline_ns_ &&
                                 receiver_deadline_ns_ <= now_ns &&
                                 (!action_due || receiver_deadline_ns_ < due->at_ns);
        if (timeout_due) {
            const uint64_t t = receiver_deadline_ns_;
            std::vector<uint8_t> answer = receiver_->on_timeout();
            // Rearmed from the deadline, not from now_ns, so a late call changes no timing: with a
            // deadline at 1 s, a timeout of 1 s and now at 3.5 s, answers start at 1, 2 and 3 s.
            arm_receiver_timeout(t);
            emit(answer, t);
            continue;
        }
        if (!action_due) return;
        // Taken out of the list before it runs, since the action may schedule others and so
        // invalidate the iterator.
        Action action = std::move(*due);
        actions_.erase(due);
        action.run(action.at_ns);
    }
}

// Empty when nothing is pending, as when the device sits at a prompt that has been read.
std::optional<uint64_t> Siwx917::next_event_ns() const {
    std::optional<uint64_t> next;
    auto consider = [&next](uint64_t t) {
        if (!next || t < *next) next = t;
    };
    for (const Action& a : actions_) consider(a.at_ns);
    if (!output_.empty()) consider(output_.front().at_ns);
    if (phase_ == Phase::Upload && receiver_deadline_ns_) consider(receiver_deadline_ns_);
    return next;
}

size_t Siwx917::quiet_bytes() const {
    // While babbling, bytes never reach the receiver, so its count would not apply.
    if (phase_ != Phase::Upload || receiver_ == nullptr || scenario_.babble_period_ns != 0) {
        return 0;
    }
    return receiver_->quiet_bytes();
}

std::optional<TxByte> Siwx917::pop_output(uint64_t now_ns) {
    advance(now_ns);
    // A byte stays queued until its last bit is out.
    if (output_.empty() || output_.front().at_ns > now_ns) return std::nullopt;
    TxByte b = output_.front();
    output_.pop_front();
    return b;
}

}  // namespace sim::siwx917
