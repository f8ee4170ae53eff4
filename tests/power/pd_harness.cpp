/*
 * Runs one USB-PD sink scenario on the virtual board and collects what happened for the tests to
 * check. run_pd connects a simulated source to either the test port or the UCPD1 model, schedules
 * the cable actions, then runs the sink on an event loop until a timer stops it. Reports come back
 * through on_report, which also plays the service's part by asking for 9 V. The models live in the
 * returned PdOutcome, so tests can query the source after the board is gone. The remaining
 * functions filter the recorded messages, print a failed run and build raw frames.
 */
#include "pd_harness.h"

#include <ll/core_regs.h>
#include <power/power_service/power_usb_pd_ucpd.h>
#include <sim/cpu.h>
#include <sim/misc/board_models.h>
#include <toka/core/event_loop.h>
#include <toka/core/timer.h>
#include <toka_hal/toka_hal_interrupt.h>

namespace power_test {
namespace {

// What on_report needs. `pd` is null until the sink has been allocated on the board.
struct Context {
    const PdRun* run;
    PdOutcome* outcome;
    PowerUsbPd* pd = nullptr;
};

// Bundles an action with its outcome, because a scheduled event carries a single context pointer.
// Both pointers are borrowed from run_pd.
struct Timed {
    PdOutcome* outcome;
    const Action* action;
};

void on_report(void* context, uint32_t voltage, uint32_t current) {
    auto* c = static_cast<Context*>(context);
    c->outcome->reports.push_back(
        {static_cast<uint32_t>(sim_now() / SIM_CYCLES_PER_MS), voltage, current});
    // Asks on each 5000 mV report, whatever its current; a 9000 mV report asks for nothing, so the
    // exchange settles.
    if (c->run->upgrade && voltage == 5000) power_usb_pd_request_upgrade(c->pd, 9000);
}

void run_action(void* context) {
    auto* timed = static_cast<Timed*>(context);
    (*timed->action)(*timed->outcome);
}

void stop_loop(void* context) { toka_event_loop_stop(static_cast<TokaEventLoop*>(context)); }

}  // namespace

std::unique_ptr<PdOutcome> run_pd(const PdRun& run) {
    auto outcome = std::make_unique<PdOutcome>();
    const bool ucpd = run.phy == PdRun::Phy::Ucpd;
    sim::gpdma::Gpdma* dma = nullptr;
    if (ucpd) {
        outcome->ucpd = std::make_unique<sim::ucpd::Ucpd>();
        // `dma` is captured by reference and stays null until the board's attach hook sets it, so
        // requests raised earlier are dropped.
        outcome->ucpd->set_dma_request([&dma](unsigned request, bool active) {
            if (dma != nullptr) dma->set_request(request, active);
        });
        outcome->ucpd->set_trace(run.trace);
        outcome->source = std::make_unique<sim::usbpd::PdSource>(run.profile, outcome->ucpd.get());
        outcome->ucpd->attach_source(outcome->source.get());
    } else {
        outcome->source = std::make_unique<sim::usbpd::PdSource>(run.profile, &outcome->port);
        outcome->port.attach_source(outcome->source.get());
    }
    const PowerUsbPdPort* ops = ucpd ? &power_usb_pd_ucpd : &PdTestPort::kOps;
    void* ops_context = ucpd ? nullptr : &outcome->port;
    Context context{&run, outcome.get()};

    std::vector<std::pair<uint32_t, Action>> actions = run.actions;
    // The plug action has to stay last, since the scheduling loop recognises it by its index. For
    // a negative time the 0 is a mere placeholder: the entry is skipped and the cable goes in
    // directly.
    actions.emplace_back(run.plug_at_ms < 0 ? 0 : run.plug_at_ms,
                         [](PdOutcome& o) { o.source->plug(); });
    std::vector<Timed> timed;
    // Takes addresses of elements in `actions`, so nothing may be added to that vector after this
    // point. `timed` is likewise complete before its own elements are handed to the scheduler.
    for (const auto& [at, action] : actions) timed.push_back({outcome.get(), &action});

    core_b::RunOptions options;
    options.log_level = TokaLogLevelDebug;
    options.attach = [&dma](sim::misc::BoardModels& models) { dma = &models.platform.gpdma1; };
    if (ucpd) {
        // The image's vector table, as its reset handler installs it: the
        // hardware layer's UCPD1 handler dispatches to the sink.
        options.before_start = [] {
            constexpr uint32_t kVectorTable = 0x20000000U;
            const size_t vectors = toka_hal_interrupt_vector_count();
            // The table is registered before VTOR points to it, and its length is capped at the
            // number of vectors the simulator holds.
            sim_vector_table_register(
                kVectorTable, toka_hal_interrupt_vector_table(),
                static_cast<uint32_t>(vectors < SIM_VECTORS ? vectors : SIM_VECTORS));
            SCB->VTOR.write(kVectorTable);
        };
    }
    outcome->run = core_b::run_on_board(
        [&] {
            TokaEventLoop* loop = toka_event_loop_alloc();
            TokaMessageQueue* queue = nullptr;
            context.pd = power_usb_pd_alloc(&queue, ops, ops_context, on_report, &context);
            toka_event_loop_subscribe_message_queue(loop, queue, TokaEventLoopEventIn,
                                                    power_usb_pd_msg_handler, context.pd);
            // Plugged before power_usb_pd_start, so the sink finds the cable already attached when
            // it starts.
            if (run.plug_at_ms < 0) outcome->source->plug();
            for (size_t i = 0; i < actions.size(); i++) {
                if (run.plug_at_ms < 0 && i + 1 == actions.size()) break;
                sim_event_schedule(sim_ms_to_cycles(actions[i].first), run_action, &timed[i]);
            }
            power_usb_pd_start(context.pd);
            // Without this one-shot timer the loop would never return. It runs on the loop it
            // stops.
            TokaTimer* stop = toka_timer_alloc(stop_loop, TokaTimerTypeOnce, loop);
            toka_timer_start(stop, run.run_ms);
            toka_event_loop_run(loop);
            power_usb_pd_get_capabilities(context.pd, &outcome->caps);
        },
        options);
    // The callback refers to the local `dma`, while the UCPD model lives on in the outcome, so it
    // is removed before returning.
    if (outcome->ucpd) outcome->ucpd->set_dma_request(nullptr);
    return outcome;
}

std::string PdOutcome::explain() const {
    std::string text = "--- source trace\n" + source->trace() + "--- reports\n";
    for (const Report& r : reports) {
        text += std::to_string(r.at_ms) + " ms: " + std::to_string(r.millivolts) + " mV " +
                std::to_string(r.milliamps) + " mA\n";
    }
    return text + "--- console\n" + run.console;
}

// Data and control messages share type numbers, so the object count decides: type 4 with objects
// is Sink_Capabilities, without them Reject.
std::vector<sim::usbpd::Received> PdOutcome::sink_messages(uint8_t type, bool data) const {
    std::vector<sim::usbpd::Received> out;
    for (const auto& r : source->received()) {
        if (r.type == type && (r.objects > 0) == data) out.push_back(r);
    }
    return out;
}

std::vector<uint8_t> source_frame(uint8_t type, uint8_t id, const std::vector<uint32_t>& objects,
                                  uint8_t revision, bool extended) {
    // For example type 8, ID 6, revision 2 and no objects: 0x08 + 0x20 + 0x80 + 0x100 + 0xC00 =
    // 0x0DA8, sent as A8 0D. IDs and object counts keep three bits, so ID 8 becomes 0.
    const uint16_t h =
        static_cast<uint16_t>((type & 0x1F) | (1 << 5) | ((revision & 3) << 6) | (1 << 8) |
                              ((id & 7) << 9) | ((objects.size() & 7) << 12) | (extended << 15));
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
    for (uint32_t o : objects) {
        // Objects go out low byte first, like the header: 0x0001912C becomes 2C 91 01 00.
        for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(o >> (8 * i)));
    }
    return bytes;
}

}  // namespace power_test
