// The record registry on the virtual board: blocking opens, time-outs in
// ticks, many waiters, and the fatal misuses.
#include <gtest/gtest.h>
#include <toka/core/check.h>
#include <toka/core/kernel.h>
#include <toka/core/record.h>

#include <cstring>

#include "board_fixture.h"

namespace {

// Services block on record names while another one creates the records and takes notes in the
// global observed, which the test reads after the board has stopped. Only the addresses of these
// two integers matter: they are the data handed to create and expected back from open. The
// creator's steps fix the order of events, and its last close is fatal on purpose. Each misuse
// gets a board of its own, since it ends the run.
int shared_token;
int late_token;

// Cleared before the boot, so a null result means that the open has not returned or has timed out.
struct Observed {
    void* a_result;
    void* b_result;
    bool a_done_before_create;
    void* lonely_result;
    TokaRecordInfo lonely;
    bool lonely_known;
    void* late_result;
    uint32_t late_elapsed;
    void* late_after_create;
    TokaRecordInfo shared;
} observed;

[[noreturn]] void block_forever() {
    // Waits without a limit, so the caller keeps its hold on the shared record; the crash is
    // reached only if this open returns.
    toka_record_open("never");
    toka_crash("a record that is never created was opened");
}

int32_t opener_a(void*) {
    observed.a_result = toka_record_open("shared");
    block_forever();
}

int32_t opener_b(void*) {
    observed.b_result = toka_record_open("shared");
    block_forever();
}

int32_t creator(void*) {
    // Announced but never created: a zero wait returns at once.
    observed.lonely_result = toka_record_open_ex("lonely", 0);
    // The timed-out open leaves the name known, but neither created nor with a waiter still
    // counted.
    observed.lonely_known = toka_record_get_info("lonely", &observed.lonely);

    uint32_t start = toka_get_tick();
    observed.late_result = toka_record_open_ex("late", 100);
    observed.late_elapsed = toka_get_tick() - start;

    // The 100-tick wait above gave both openers time to run, so a pointer here would mean that an
    // open returned before the create.
    observed.a_done_before_create = observed.a_result != nullptr || observed.b_result != nullptr;
    toka_record_create("shared", &shared_token);

    // The registry keeps its own copy of the name.
    char name[8];
    strcpy(name, "late");
    toka_record_create(name, &late_token);
    // Had the registry kept the caller's pointer, the name would now read xxxx and the next open
    // would return null.
    strcpy(name, "xxxx");
    // With a zero wait this succeeds only if the record already exists; it also takes the first
    // hold on it.
    observed.late_after_create = toka_record_open_ex("late", 0);

    toka_delay_ms(5);  // the released openers run
    // Read after the delay so that both openers are counted as holders and none as waiting.
    toka_record_get_info("shared", &observed.shared);

    // Opened once above; twice more, then closed three times and once more.
    toka_record_open("late");
    toka_record_close("late");
    toka_record_close("late");
    // Two opens succeeded and the timed-out one took no hold, so the count goes 2, 1, 0 and this
    // third close is fatal.
    toka_record_close("late");
    return 0;
}

TEST(Record, OpenBlocksUntilCreateAndTimesOutInTicks) {
    observed = Observed{};
    BootOptions options;
    options.services = {service("OpenerA", opener_a), service("OpenerB", opener_b),
                        service("Creator", creator)};
    BootResult run = boot(options);

    EXPECT_FALSE(observed.a_done_before_create);
    EXPECT_EQ(observed.a_result, &shared_token);
    EXPECT_EQ(observed.b_result, &shared_token);  // one create released both
    EXPECT_EQ(observed.shared.holders_count, 2);
    EXPECT_EQ(observed.shared.waiting_count, 0);

    EXPECT_EQ(observed.lonely_result, nullptr);
    ASSERT_TRUE(observed.lonely_known);
    EXPECT_FALSE(observed.lonely.created);
    EXPECT_EQ(observed.lonely.waiting_count, 0);
    EXPECT_EQ(observed.lonely.holders_count, 0);

    EXPECT_EQ(observed.late_result, nullptr);
    EXPECT_EQ(observed.late_elapsed, 100U);
    EXPECT_EQ(observed.late_after_create, &late_token);

    // Opened twice, closed three times.
    EXPECT_EQ(run.outcome, SimOutcome::Reset);
    EXPECT_NE(run.console.find("[CRASH][Creator] Closed more times than opened"), std::string::npos)
        << run.console;
}

int32_t double_creator(void*) {
    toka_record_create("twice", &shared_token);
    // The name alone decides: a second create is fatal even with different data.
    toka_record_create("twice", &late_token);
    return 0;
}

int32_t null_creator(void*) {
    // Null is also what a timed-out open returns, so a record holding it could not be told from a
    // missing one.
    toka_record_create("nothing", nullptr);
    return 0;
}

int32_t unknown_closer(void*) {
    toka_record_close("unknown");
    return 0;
}

TEST(Record, MisuseIsFatal) {
    // All three must fail in the same check, and the crash line must name the calling service.
    for (TokaThreadCallback body : {double_creator, null_creator, unknown_closer}) {
        BootOptions options;
        options.services = {service("Misuser", body)};
        BootResult run = boot(options);
        EXPECT_EQ(run.outcome, SimOutcome::Reset);
        EXPECT_NE(run.console.find("[CRASH][Misuser] toka_check failed"), std::string::npos)
            << run.console;
    }
}

}  // namespace
