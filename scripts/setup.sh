#!/usr/bin/env bash
# Makes this machine ready to build, test and run the project, then builds it.
# Fast when everything is already installed and built.
#   --armhf     also the tools of the 32-bit ARM stage (scripts/armhf.sh): the cross
#               compiler and the user-mode emulator (TAVIK_ARMHF=1 does the same)
#   --no-build  install only
set -euo pipefail
cd "$(dirname "$0")/.."
armhf=${TAVIK_ARMHF:-0}
build=1
for a in "$@"; do
  case $a in
    --armhf) armhf=1 ;;
    --no-build) build=0 ;;
    *) echo "setup: unknown option $a" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libasio-dev librestinio-dev libhttp-parser-dev nlohmann-json3-dev libyaml-cpp-dev libcli11-dev
  libspdlog-dev libfmt-dev libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libssl-dev libcjose-dev libjansson-dev zlib1g-dev libvalijson-dev
  openssl curl   # key files for authenticated mode (demo, tests); the demo's requests
  libgtest-dev libgmock-dev libbenchmark-dev
  ccache               # one compiler cache for every build tree, the CI run's included
  clang libclang-rt-14-dev
  python3 python3-pytest python3-grpcio python3-requests python3-yaml
  python3-grpc-tools   # Python stubs generated from proto/tavik_hci.proto in the end-to-end tests
  tmux                 # the console driven in a real terminal
  wrk                  # HTTP load for the REST benchmark
  libmosquitto-dev mosquitto mosquitto-clients python3-paho-mqtt   # MQTT publisher; broker and client in tests
  chromium chromium-driver python3-selenium                         # the status page driven in a real browser
  systemd   # systemd-analyze, for the check of the service units
  bluez-test-tools   # btvirt: emulated HCI controllers behind Tavik-Bridge in the end-to-end tests
  tshark   # reads the HCI captures (btsnoop files, live pcap) in the end-to-end tests
)
if [ "$armhf" = 1 ]; then
  # The target's own libraries are unpacked into the build tree by scripts/armhf.sh:
  # installing them would replace the host's -dev packages.
  PACKAGES+=(crossbuild-essential-armhf qemu-user-static)
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    need_update=1
  fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})) || [ "${need_update:-0}" = 1 ]; then
  echo "setup: installing ${missing[*]:-}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  if ((${#missing[@]})); then apt-get install -y --no-install-recommends "${missing[@]}"; fi
fi
[ "$build" = 1 ] || exit 0

BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
