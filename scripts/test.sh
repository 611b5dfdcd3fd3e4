#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test:
#  1. unit and end-to-end tests (CTest; the end-to-end ones drive the built binaries),
#  2. all of them again built with AddressSanitizer and UndefinedBehaviorSanitizer,
#  3. the concurrency-heavy unit tests and the end-to-end tests of the gateway's own threads
#     (self-healing, metrics, tokens, peripherals, HTTP scan events, MQTT) under ThreadSanitizer,
#  4. each fuzz target for a short run,
#  5. the unit and end-to-end tests of the 32-bit ARM build under emulation (scripts/armhf.sh;
#     TAVIK_ARMHF=0 leaves it out).
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/setup.sh

echo "== unit and end-to-end tests"
found=$(cd build && ctest -N | awk '/^Total Tests:/ {print $3}')
if [ "${found:-0}" -eq 0 ]; then echo "no tests found: the build registered none" >&2; exit 1; fi
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600)

echo "== AddressSanitizer and UndefinedBehaviorSanitizer (every test, binaries included)"
cmake -S . -B build-asan -G Ninja -DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DTAVIK_BENCH=OFF >/dev/null
cmake --build build-asan -j "$(nproc)"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)" --timeout 900)

echo "== ThreadSanitizer"
TSAN_TARGETS=(base_test ryx_test socket_test tcpserver_test server_test sim_bridge_test sim_test hci_test device_test scanagg_test lines_test att_test att_server_test node_test api_test grpc_test console_test mqtt_test)
# The system's gRPC runtime is not built for ThreadSanitizer; see the file.
TSAN_SUPP="suppressions=$ROOT/scripts/tsan.supp"
cmake -S . -B build-tsan -G Ninja -DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
present=()
for t in "${TSAN_TARGETS[@]}"; do
  ninja -C build-tsan -t query "$t" >/dev/null 2>&1 && present+=("$t")
done
ninja -C build-tsan "${present[@]}"
for t in "${present[@]}"; do
  bin=$(find build-tsan/tests -type f -name "$t" | head -1)
  echo "-- $t"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $TSAN_SUPP" "$bin" --gtest_brief=1
done
# The line keepers' threads (reconnects, recoveries, stop work) run only in the real gateway.
ninja -C build-tsan Tavik-Server Tavik-Sim
echo "-- self-healing end to end"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $TSAN_SUPP" TAVIK_BUILD="$ROOT/build-tsan" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e/test_self_healing.py tests/e2e/test_metrics.py \
  tests/e2e/test_rest_auth.py tests/e2e/test_peripheral.py tests/e2e/test_mqtt.py tests/e2e/test_scan_sse.py

echo "== fuzz targets (short runs)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTAVIK_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
for dir in fuzz/*/; do
  name=fuzz_$(basename "$dir")
  ninja -C build-fuzz "$name"
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  [ -d "$dir/corpus" ] && cp -n "$dir"/corpus/* "$corpus"/ 2>/dev/null || true
  echo "-- $name"
  "build-fuzz/$dir$name" -max_total_time="${FUZZ_SECONDS:-20}" -max_len=512 "$corpus" 2>&1 | tail -1
done
if [ "${TAVIK_ARMHF:-1}" != 0 ]; then
  echo "== 32-bit ARM (armhf) build under qemu-arm-static"
  start=$SECONDS
  scripts/armhf.sh
  echo "armhf stage: $((SECONDS - start)) s"
fi
echo "all test stages passed"
