#!/usr/bin/env bash
# The main job: sets up this machine, builds, then runs the gateway against
# Tavik-Sim with Tavik-Log filing the scan stream, and shows the stream
# flowing until interrupted (Ctrl-C). Everything it started is stopped.
# Output and the filed CSV tree go to run/ (override with RUN_DIR).
# With --jwt the gateway runs in authenticated mode: it reads the key file
# run/ecprivatekey.pem (made on the first run) and prints its two tokens.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

JWT=
for arg in "$@"; do
  case $arg in
    --jwt) JWT=--server.jwt ;;
    *) echo "usage: scripts/run.sh [--jwt]" >&2; exit 2 ;;
  esac
done

scripts/setup.sh

RUN=${RUN_DIR:-$ROOT/run}
mkdir -p "$RUN"
cp config/demo/Tavik-Server.yaml config/demo/Tavik-Log.yaml "$RUN"/
# The key of authenticated mode; kept across runs, so tokens stay valid.
if [ ! -f "$RUN/ecprivatekey.pem" ]; then
  (umask 077 && openssl ecparam -name prime256v1 -genkey -noout -out "$RUN/ecprivatekey.pem")
fi
BIN=$ROOT/build/apps
SCANPORT=$(awk '/scanport:/ {print $2; exit}' config/demo/Tavik-Server.yaml)
HTTPPORT=$(awk '/httpport:/ {print $2; exit}' config/demo/Tavik-Server.yaml)

pids=()
cleanup() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo
  echo "stopped; gateway output in $RUN/server.out, filed scans below $RUN/log/"
}
trap cleanup INT TERM EXIT

"$BIN/tavik-sim/Tavik-Sim" --scenario config/demo/sim.yaml >"$RUN/sim.out" 2>&1 &
pids+=($!)
sleep 0.5

(cd "$RUN" && exec "$BIN/tavik-server/Tavik-Server" --cfgpath="$RUN" $JWT) >"$RUN/server.out" 2>"$RUN/server.err" &
pids+=($!)

# HTTP serves at once; "Lines brought up" ends bring-up (lines come up side
# by side, so the first "Config Lines" is not the end of it).
echo "waiting for the gateway to bring its lines up (output: $RUN/server.out)"
up=
for _ in $(seq 1 600); do
  if grep -q "^Lines brought up$" "$RUN/server.out" 2>/dev/null; then up=1; break; fi
  if ! kill -0 "${pids[1]}" 2>/dev/null; then
    echo "the gateway ended:"; cat "$RUN/server.out" "$RUN/server.err"; exit 1
  fi
  sleep 0.2
done
[[ $up ]] || echo "(bring-up was not over within 2 minutes; so far:)"
cat "$RUN/server.out"; echo

if [[ $JWT ]]; then
  READER=$(awk '/^Reader token / {print $NF; exit}' "$RUN/Tavik-Server.tokens")
  WRITER=$(awk '/^Writer token / {print $NF; exit}' "$RUN/Tavik-Server.tokens")
  echo "authenticated mode; tokens (also in $RUN/Tavik-Server.tokens):"
  echo "  reader: $READER"
  echo "  writer: $WRITER"
  echo "GET /Lines with the reader token:"
  curl -s -H "Authorization: Bearer $READER" "http://127.0.0.1:$HTTPPORT/Lines?pretty" || true
  echo "PUT /Anchor/line1-01/Scan/on with the reader token (refused) and with the writer token:"
  curl -s -X PUT -H "Authorization: Bearer $READER" "http://127.0.0.1:$HTTPPORT/Anchor/line1-01/Scan/on" || true
  curl -s -X PUT -H "Authorization: Bearer $WRITER" "http://127.0.0.1:$HTTPPORT/Anchor/line1-01/Scan/on" || true
  echo; echo
fi

# With mosquitto installed, a local broker gets the scan records over MQTT.
MQTTPORT=1883
if command -v mosquitto >/dev/null && ! (exec 3<>"/dev/tcp/127.0.0.1/$MQTTPORT") 2>/dev/null; then
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' "$MQTTPORT" "$(id -un)" \
    >"$RUN/mosquitto.conf"
  mosquitto -c "$RUN/mosquitto.conf" >"$RUN/mosquitto.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do (exec 3<>"/dev/tcp/127.0.0.1/$MQTTPORT") 2>/dev/null && break; sleep 0.1; done
  AUTH=()
  [[ $JWT ]] && AUTH=(-H "Authorization: Bearer $WRITER")
  curl -s -X PUT "${AUTH[@]}" -H "Content-Type: application/json" "http://127.0.0.1:$HTTPPORT/Mqtt" \
    -d "{\"enabled\":true,\"url\":\"127.0.0.1\",\"port\":$MQTTPORT,\"topic\":\"BLE\",\"qos\":0,\"user\":\"\",\"passwd\":\"\"}" \
    >/dev/null || true
  echo "MQTT: publishing to a local broker on port $MQTTPORT; watch with"
  echo "  mosquitto_sub -h 127.0.0.1 -p $MQTTPORT -t 'BLE/#' -v"
  if command -v mosquitto_sub >/dev/null; then
    echo "first MQTT records:"
    mosquitto_sub -h 127.0.0.1 -p "$MQTTPORT" -t 'BLE/#' -v -C 3 -W 10 2>/dev/null | cut -c1-160 || true
  fi
  echo
fi

(cd "$RUN" && exec "$BIN/tavik-log/Tavik-Log" --cfgpath="$RUN") >"$RUN/log.out" 2>"$RUN/log.err" &
pids+=($!)

# A scan-port client: the first records, then a running count.
/usr/bin/python3 -u - "$SCANPORT" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
f = s.makefile("rb")
print("first scan records:")
count, shown, last = 0, 0, time.monotonic()
nodes = set()
try:
    for line in f:
        count += 1
        fields = line.decode("utf-8", "replace").rstrip("\n").split(",")
        if len(fields) > 2:
            nodes.add(fields[2])
        if shown < 15:
            print("  " + line.decode("utf-8", "replace").rstrip("\n"))
            shown += 1
        if time.monotonic() - last >= 2:
            last = time.monotonic()
            print(f"\r{count} records from {len(nodes)} nodes so far", end="", flush=True)
    print(f"\nthe scan stream ended: {count} records from {len(nodes)} nodes")
except KeyboardInterrupt:
    print(f"\n{count} records from {len(nodes)} nodes in all")
PY
