// t36-sim --powercut-sweep: the update once per chosen power cut.
//
// A clean run counts the write operations (card write commands, flash
// erases and programming units, SiWx917 commits). A second run forks at
// every chosen cut; each child writes the state the cut left and boots a
// fresh t36-sim on it until the update reports success or failure, at most
// 3 boots. Per cut it reports the operation, the stage, the boots, the
// outcome, fsck and `t36-card check` on the card after the cut and after
// every boot, the flash compared with the clean run's, and the /ext tree
// and file contents compared with the clean run's. With the scenario key
// powercut_torn_blocks a cut inside a card write leaves the block being
// written torn (half new, half old).
#pragma once

#include <sim/board/board.h>

#include <string>

struct SweepOptions {
    sim::board::Scenario scenario;  // the starting state; its files are not changed
    std::string scenario_text;      // the scenario file's lines (for every boot)
    unsigned stride = 1;            // every n-th cut
    std::string points;             // cut numbers "3,10-20" (instead of the stride)
    bool subset = false;            // the fixed subset: see the usage text
    unsigned subset_stride = 0;     // the subset's stride over data writes (0: chosen)
    unsigned jobs = 1;
    std::string work_dir;  // kept when given; else a temporary folder, removed
    std::string self;      // this program, for the boots
    bool verbose = false;  // every cut's line, not only findings
};

// Prints the report; returns 0 when no cut gave a finding.
int run_powercut_sweep(const SweepOptions& options);
