// Register blocks of the virtual board whose device behaviour is small.
// Each keeps what the firmware writes (readable by tests and other models)
// and answers the status bits the firmware waits on; a reset of the board
// returns it to its reset state.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace sim::misc {

// A window of plain registers: every word reads back what was written.
class Registers {
  public:
    Registers(uint32_t base, uint32_t size);
    virtual ~Registers();
    Registers(const Registers&) = delete;
    Registers& operator=(const Registers&) = delete;

    uint32_t reg(uint32_t offset) const;
    uint32_t base() const { return base_; }

  protected:
    virtual uint32_t on_read(uint32_t offset);
    virtual void on_write(uint32_t offset, uint32_t value);
    virtual void power_on();
    std::unordered_map<uint32_t, uint32_t> regs_;

  private:
    static uint32_t read(void* ctx, uint32_t offset, uint32_t bytes);
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);
    uint32_t base_;
};

// SYSCFG, with the USB PHY control register at 0x74.
class Syscfg : public Registers {
  public:
    Syscfg();
};

// USB OTG high-speed core. GRSTCTL: the core soft reset (CSRST) finishes
// kCoreResetUs after it is requested; the AHB master reads idle (AHBIDL)
// except during that reset. The AHB can be made to hang (never idle) and
// the reset never to finish.
inline constexpr uint64_t kCoreResetUs = 3;
class OtgCore : public Registers {
  public:
    OtgCore();
    void set_ahb_hang(bool hang) { ahb_hang_ = hang; }
    void set_reset_hang(bool hang) { reset_hang_ = hang; }

  protected:
    uint32_t on_read(uint32_t offset) override;
    void on_write(uint32_t offset, uint32_t value) override;
    void power_on() override;

  private:
    uint64_t reset_done_at_ = 0;
    bool resetting_ = false;
    bool ahb_hang_ = false;
    bool reset_hang_ = false;
};

// SAI1. A block's enable bit (SAIEN) drops as soon as it is cleared, unless
// the block is made to hang (it then keeps reading 1).
class Sai : public Registers {
  public:
    Sai();
    void set_block_a_hang(bool hang) { block_a_hang_ = hang; }

  protected:
    void on_write(uint32_t offset, uint32_t value) override;

  private:
    bool block_a_hang_ = false;
};

// GPDMA1 or LPDMA1 registers. A channel's RESET bit takes at once (the
// channel's control register returns to 0); SR reads IDLEF while the channel
// is not enabled; FCR clears SR flags.
class DmaRegisters : public Registers {
  public:
    DmaRegisters(uint32_t base, uint32_t channels);

  protected:
    uint32_t on_read(uint32_t offset) override;
    void on_write(uint32_t offset, uint32_t value) override;

  private:
    uint32_t channels_;
};

}  // namespace sim::misc
