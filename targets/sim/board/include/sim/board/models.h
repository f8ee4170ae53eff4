// The device models of a Board, for tests that look inside.
#pragma once

#include <front_panel/led_chain.h>
#include <front_panel/octospi_port.h>
#include <front_panel/panel_scan.h>
#include <ll/octospi.h>
#include <sim/board/board.h>
#include <sim/flash/flash_controller.h>
#include <sim/gpdma/gpdma.h>
#include <sim/gpio/exti.h>
#include <sim/gpio/gpio.h>
#include <sim/i2c/i2c_controller.h>
#include <sim/misc/blocks.h>
#include <sim/rcc/pwr.h>
#include <sim/rcc/rcc.h>
#include <sim/rng/rng.h>
#include <sim/rtc/info_block.h>
#include <sim/rtc/rtc.h>
#include <sim/sdcard/card.h>
#include <sim/sdcard/sdmmc_controller.h>
#include <sim/siwx917/board_attach.h>
#include <sim/spi/spi_controller.h>
#include <sim/ssd1320/ssd1320_model.h>
#include <sim/uart/uart.h>
#include <sim/ucpd/ucpd.h>
#include <sim/usbpd/cable.h>

namespace sim::board {

// Registers that read back what was written, for blocks without a model.
class RegisterFile {
  public:
    RegisterFile(uint32_t base, uint32_t size);
    ~RegisterFile();
    RegisterFile(const RegisterFile&) = delete;
    RegisterFile& operator=(const RegisterFile&) = delete;

  private:
    static uint32_t read(void* ctx, uint32_t offset, uint32_t bytes);
    static void write(void* ctx, uint32_t offset, uint32_t value, uint32_t bytes);
    uint32_t base_;
    std::vector<uint32_t> words_;
};

struct Board::Models {
    explicit Models(const Scenario& scenario);

    sim::rcc::Rcc rcc;
    sim::rcc::Pwr pwr;
    sim::rng::Rng rng;
    sim::misc::OtgCore otg;  // USB OTG core
    sim::misc::Sai sai;      // SAI1
    RegisterFile syscfg;
    sim::gpdma::Gpdma gpdma;  // GPDMA1
    sim::gpio::GpioBank gpio;
    sim::gpio::Exti exti{gpio};
    sim::i2c::I2cController i2c{rcc};        // I2C1
    sim::spi::SpiController spi{rcc, gpio};  // SPI1
    // The front panel: its LED chips, OCTOSPI1 as their port, and the scan
    // (TIM5, TIM8, SPI2, the shift registers).
    sim::LedChain front_chain;
    sim::front_panel::OctospiPort front_port{front_chain, ll::OCTOSPI1_BASE};
    sim::front_panel::PanelScan front_scan{front_chain};
    sim::rtc::Rtc rtc;
    sim::rtc::InfoBlock info;
    sim::flash::FlashController flash;
    sim::sdcard::SdmmcController sdmmc;
    std::unique_ptr<sim::sdcard::Card> card;  // null while the slot is empty
    std::vector<std::unique_ptr<sim::uart::Uart>>
        uarts;  // USART1, USART2, USART3, UART4, UART5, USART6
    sim::uart::Console console;
    std::unique_ptr<sim::siwx917::Siwx917Attachment> siwx917;  // when the scenario has one
    std::unique_ptr<sim::charger::Bq25798Model> charger;       // when the scenario has one
    sim::ssd1320::Ssd1320 back_display;        // the back display's controller on SPI1, PC0 and PC5
    sim::ucpd::Ucpd ucpd;                      // UCPD1 on the CC pins
    std::unique_ptr<sim::usbpd::Cable> cable;  // the PD source, when the scenario has one
};

}  // namespace sim::board
