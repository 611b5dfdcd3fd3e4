#!/usr/bin/env bash
# The 32-bit ARM stage: cross-builds the programs and tests for armhf with
# Debian's cross compiler and runs the unit and end-to-end tests under
# qemu-arm-static (the armhf Tavik-Server and Tavik-Log against the host's
# Tavik-Sim). Also used by scripts/test.sh.
#
#   scripts/armhf.sh            set up, build, run the unit tests and the selected end-to-end tests
#   scripts/armhf.sh --build    set up and build only (programs, tests, package config)
#
# Build tree: build-armhf/ (ARMHF_BUILD_DIR), its target root in build-armhf/sysroot
# (the armhf packages the build links against, unpacked; kept between runs).
# Slow machines: TAVIK_TIME_SCALE stretches the tests' deadlines (default 4 here).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${ARMHF_BUILD_DIR:-build-armhf}
HOST_BUILD=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
only_build=0
[ "${1:-}" = --build ] && only_build=1

TARGET_ARCH=armhf
# What the build links against; their armhf dependencies come along.
DEV_PACKAGES=(libyaml-cpp-dev libspdlog-dev libfmt-dev libgrpc++-dev libprotobuf-dev libssl-dev
  libcjose-dev libjansson-dev zlib1g-dev libgtest-dev libgmock-dev libhttp-parser-dev librestinio-dev
  libmosquitto-dev)
# Header-only, the same for every architecture.
ALL_PACKAGES=(libasio-dev nlohmann-json3-dev libcli11-dev libvalijson-dev googletest)
# The cross compiler brings its own C library and headers: these would shadow them.
SKIP='^(libc6-dev|linux-libc-dev|libcrypt-dev|libnsl-dev|libtirpc-dev|libc-dev-bin|pkgconf-bin|pkgconf|rpcsvc-proto)$'

scripts/setup.sh --armhf --no-build

# The host's programs: Tavik-Sim is the bench the armhf gateway runs against.
cmake -S . -B "$HOST_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$HOST_BUILD" -j "$JOBS" --target Tavik-Sim

sysroot=$BUILD/sysroot
mkdir -p "$BUILD"
make_sysroot() {
  local list stamp
  list=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
           --no-replaces --no-enhances --no-pre-depends "${DEV_PACKAGES[@]/%/:$TARGET_ARCH}" |
         grep -v '^ ' | grep ":$TARGET_ARCH\$" | sed "s/:$TARGET_ARCH\$//" | grep -Ev "$SKIP" | sort -u)
  # The exact versions name the root: a changed package makes a new one.
  stamp=$( (for p in $list; do apt-cache policy "$p:$TARGET_ARCH" | awk -v p="$p" '/Candidate:/ {print p, $2}'; done
            for p in "${ALL_PACKAGES[@]}"; do apt-cache policy "$p" | awk -v p="$p" '/Candidate:/ {print p, $2}'; done) |
          sha1sum | cut -c1-16)
  if [ -f "$sysroot/.stamp" ] && [ "$(cat "$sysroot/.stamp")" = "$stamp" ]; then return; fi
  echo "armhf: unpacking the target's libraries into $sysroot"
  rm -rf "$sysroot" "$BUILD/debs"
  mkdir -p "$BUILD/debs" "$sysroot"
  chown _apt "$BUILD/debs" 2>/dev/null || true
  (cd "$BUILD/debs" && apt-get download -q $(for p in $list; do echo "$p:$TARGET_ARCH"; done) "${ALL_PACKAGES[@]}" >/dev/null)
  : >"$sysroot/shlibs"
  for deb in "$BUILD"/debs/*.deb; do
    dpkg-deb -x "$deb" "$sysroot"
    # Which package and version each shared library comes from, for the package's Depends.
    dpkg-deb -I "$deb" shlibs >>"$sysroot/shlibs" 2>/dev/null || true
  done
  # Absolute links would point into the host: make them relative to the root.
  find "$sysroot" -type l -lname '/*' | while read -r l; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$l")" "$sysroot$(readlink "$l")")" "$l"
  done
  # The target's gRPC package names its code generators; the host's stand in for them.
  mkdir -p "$sysroot/usr/bin"
  for g in /usr/bin/grpc_*_plugin; do ln -sfn "$g" "$sysroot/usr/bin/"; done
  rm -rf "$BUILD/debs"
  echo "$stamp" >"$sysroot/.stamp"
}
make_sysroot

# Line tables only (-g1): enough for a backtrace on the board, a quarter less compile time.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/armhf.cmake" -DTAVIK_ARMHF_ROOT="$ROOT/$sysroot" \
  -DTAVIK_HOST_BUILD="$ROOT/$HOST_BUILD" -DTAVIK_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target test_programs
[ "$only_build" = 1 ] && exit 0

# Every unit test runs under the emulator. Of the end-to-end files, those whose armhf programs
# take the 32-bit paths (sizes, counters, time, buffers) run: the scan stream and the error
# stream (gateway), the REST API with node connections (rest), the ATT server on an anchor
# (peripheral), GET /scan (scan_sse), the health figures (metrics), malformed line input
# (hostile_line_input), a flood from the air (hostile_air), Tavik-Log's files (log), start-up and
# settings (startup), the armhf package (package) and Tavik-Bridge against hostile gateways
# (hostile_bridge). Left out here, run by every x86 stage:
#   sim_bridge sim_connections sim_controller sim_knobs sim_peers
#                       they drive the host's Tavik-Sim only: no armhf program runs
#   console status_page the terminal and the browser add no 32-bit path of their own
#   grpc mqtt rest_auth the same gateway paths behind library code (gRPC, libmosquitto,
#                       OpenSSL), which Debian tests on armhf
#   bridge              btvirt and the pseudo-terminal are the host's; qemu-user does not pass a pty's
#                       1,000,000 baud through its termios translation (the bridge's own 32-bit paths
#                       run in hostile_bridge, which stays)
#   self_healing hostile_http hostile_lines hostile_streams
#                       long waits for back-offs, caps and baselines: minutes of emulated time
#                       that test timing, which the TAVIK_TIME_SCALE stretch makes loose anyway
LEFT_OUT='^e2e_test_(bridge|sim_bridge|sim_connections|sim_controller|sim_knobs|sim_peers|console|status_page|grpc|mqtt|rest_auth|self_healing|hostile_http|hostile_lines|hostile_streams)$'
found=$(cd "$BUILD" && ctest -N -E "$LEFT_OUT" | awk '/^Total Tests:/ {print $3}')
if [ "${found:-0}" -eq 0 ]; then echo "armhf: the build registered no tests" >&2; exit 1; fi
echo "== armhf: $found unit and end-to-end tests under qemu-arm-static"
(cd "$BUILD" && TAVIK_TIME_SCALE=${TAVIK_TIME_SCALE:-4} \
  ctest --output-on-failure -j "$JOBS" --timeout 1800 -E "$LEFT_OUT")
