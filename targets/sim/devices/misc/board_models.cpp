/*
 * Creates one heap-allocated Uart model per port configuration; the list order fixes the index in
 * uarts, so UART4 is at 3.
 */
#include <sim/misc/board_models.h>

namespace sim::misc {

BoardModels::BoardModels() {
    for (const auto& config :
         {sim::uart::usart1_config(), sim::uart::usart2_config(), sim::uart::usart3_config(),
          sim::uart::uart4_config(), sim::uart::uart5_config(), sim::uart::usart6_config()}) {
        uarts.push_back(std::make_unique<sim::uart::Uart>(config));
    }
}

}  // namespace sim::misc
