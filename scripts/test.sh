#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test, stage by stage:
#   main   unit and end-to-end tests (CTest; the end-to-end ones drive the built binaries)
#   asan   all of them again built with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan   the concurrency-heavy unit tests and the end-to-end tests of the gateway's own threads
#          (self-healing, metrics, tokens, peripherals, HTTP scan events, MQTT) under ThreadSanitizer
#   fuzz   each fuzz target for a short run (FUZZ_SECONDS, default 20)
#   armhf  the 32-bit ARM build's unit tests and a selection of end-to-end tests under emulation
#          (scripts/armhf.sh; TAVIK_ARMHF=0 leaves it out)
#
#   scripts/test.sh             every stage
#   scripts/test.sh asan fuzz   only these stages (in the order given)
#
# Each stage builds only the targets it runs. Every tree compiles through the shared
# compiler cache (see CMakeLists.txt), so a second run of the same code, in this clone or
# another, mostly reads objects back. Prints each stage's wall time, the total and the
# cache's hit rate at the end. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

stages=("$@")
if ((${#stages[@]} == 0)); then
  stages=(main asan tsan fuzz)
  [ "${TAVIK_ARMHF:-1}" != 0 ] && stages+=(armhf)
fi
for s in "${stages[@]}"; do
  case $s in main | asan | tsan | fuzz | armhf) ;; *) echo "test: unknown stage $s" >&2; exit 2 ;; esac
done

t0=$SECONDS
timings=()
took() { timings+=("$(printf '%-8s %4d:%02d' "$1" $(($2 / 60)) $(($2 % 60)))"); }

setup_args=(--no-build)
for s in "${stages[@]}"; do [ "$s" = armhf ] && setup_args+=(--armhf); done
scripts/setup.sh "${setup_args[@]}"
took setup $((SECONDS - t0))

ccache_stats() { command -v ccache >/dev/null && ccache --print-stats 2>/dev/null || true; }
stats_before=$(ccache_stats)

# configure DIR [cmake options]: a Ninja tree without benchmarks unless asked otherwise.
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

# Built tests must be there: CTest finding none means the build registered none.
ctest_in() {
  local dir=$1
  shift
  local found
  found=$(cd "$dir" && ctest -N | awk '/^Total Tests:/ {print $3}')
  if [ "${found:-0}" -eq 0 ]; then echo "no tests found in $dir: the build registered none" >&2; exit 1; fi
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" "$@")
}

stage_main() {
  # The main job's tree (scripts/setup.sh builds all of it, benchmarks too).
  configure build -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
  cmake --build build -j "$JOBS" --target test_programs
  ctest_in build --timeout 600
}

# Sanitizer trees keep line tables (-g1) for their reports, not full debug info: it compiles
# a quarter faster.
SAN_FLAGS=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTAVIK_BENCH=OFF)

stage_asan() {
  configure build-asan -DSANITIZE=address,undefined "${SAN_FLAGS[@]}"
  cmake --build build-asan -j "$JOBS" --target test_programs
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest_in build-asan --timeout 900
}

stage_tsan() {
  local targets=(base_test ryx_test socket_test tcpserver_test server_test sim_bridge_test sim_test hci_test
    device_test scanagg_test lines_test att_test att_server_test node_test api_test grpc_test console_test mqtt_test)
  # The system's gRPC runtime is not built for ThreadSanitizer; see the file.
  local opts="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp"
  configure build-tsan -DSANITIZE=thread "${SAN_FLAGS[@]}"
  local present=() t bin
  for t in "${targets[@]}"; do
    ninja -C build-tsan -t query "$t" >/dev/null 2>&1 && present+=("$t")
  done
  # The line keepers' threads (reconnects, recoveries, stop work) run only in the real gateway.
  ninja -C build-tsan -j "$JOBS" "${present[@]}" Tavik-Server Tavik-Sim
  for t in "${present[@]}"; do
    bin=$(find build-tsan/tests -type f -name "$t" | head -1)
    echo "-- $t"
    TSAN_OPTIONS="$opts" "$bin" --gtest_brief=1
  done
  echo "-- the gateway's own threads end to end"
  TSAN_OPTIONS="$opts" TAVIK_BUILD="$ROOT/build-tsan" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e/test_self_healing.py tests/e2e/test_metrics.py \
    tests/e2e/test_rest_auth.py tests/e2e/test_peripheral.py tests/e2e/test_mqtt.py tests/e2e/test_scan_sse.py
}

stage_fuzz() {
  configure build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DTAVIK_FUZZ=ON -DTAVIK_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1
  local dirs=(fuzz/*/) names=() dir name
  for dir in "${dirs[@]}"; do names+=("fuzz_$(basename "$dir")"); done
  ninja -C build-fuzz -j "$JOBS" "${names[@]}"
  # One run per core at a time; each prints its last line when it is done, and
  # its sanitizer report when it found something. A UBSan report ends the run
  # (the tree is built without recovery; the options make sure) and fails the
  # stage even if the exit status were 0. Inputs up to 4 KiB: an L2CAP frame
  # or an HTTP request can be longer than 1 KiB.
  local logs=build-fuzz/logs
  mkdir -p "$logs"
  for dir in "${dirs[@]}"; do
    name=fuzz_$(basename "$dir")
    mkdir -p "build-fuzz/corpus/$name"
    [ -d "$dir/corpus" ] && cp -n "$dir"/corpus/* "build-fuzz/corpus/$name"/ 2>/dev/null || true
    echo "build-fuzz/$dir$name build-fuzz/corpus/$name $logs/$name.log $logs/$name-"
  done | UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 xargs -P "$JOBS" -L 1 sh -c \
    '"$0" -max_total_time="${FUZZ_SECONDS:-20}" -max_len=4096 -artifact_prefix="$3" "$1" >"$2" 2>&1; rc=$?;
     done=$(grep -a "^Done [0-9]* runs" "$2" | tail -1)
     echo "-- $(basename "$0"): ${done:-$(tail -1 "$2")}"
     if [ $rc != 0 ] || grep -q "runtime error:" "$2"; then
       report=$(sed -n "/runtime error:\|==[0-9]*==ERROR\|deadly signal\|-timeout\|out-of-memory/,\$p" "$2" | head -80)
       echo "${report:-$(tail -40 "$2")}"; ls "$3"* 2>/dev/null; exit 255
     fi'
}

stage_armhf() {
  scripts/armhf.sh
}

for s in "${stages[@]}"; do
  echo "== stage $s"
  start=$SECONDS
  "stage_$s"
  took "$s" $((SECONDS - start))
  echo "== stage $s passed in $((SECONDS - start)) s"
done
took total $((SECONDS - t0))

echo "== wall time per stage (min:s, $JOBS jobs)"
printf '%s\n' "${timings[@]}"
stats_after=$(ccache_stats)
if [ -n "$stats_after" ]; then
  # This run's share of the cache's counters.
  awk -F'\t' -v dir="$(ccache -k cache_dir)" 'NR == FNR { before[$1] = $2; next }
    { now[$1] = $2 - before[$1] }
    END {
      hits = now["direct_cache_hit"] + now["preprocessed_cache_hit"]; calls = hits + now["cache_miss"]
      printf "compiler cache: %d of %d compilations read back (%.1f%%), cache %s\n", hits, calls,
        calls ? 100 * hits / calls : 0, dir
    }' <(echo "$stats_before") <(echo "$stats_after")
fi
echo "all test stages passed"
