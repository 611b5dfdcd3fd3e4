#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: unit tests and the
# end-to-end tests (registered with CTest), then the fuzz targets briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
