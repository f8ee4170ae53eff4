#!/usr/bin/env bash
# The main job: builds the firmware image, the virtual board and the desk
# tools, makes a demo update package and a demo card, and runs the update on
# the simulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
exec bash scripts/demo-run.sh build
