#!/usr/bin/env bash
# Quick start: installs what is missing, builds, and runs the collector
# against two simulated PBXs (one on a loopback telnet port, one on a
# pseudo-terminal serial line) and a loopback S3-compatible server, showing
# records travel from the PBXs to the bucket. Everything lives in a
# temporary folder and is removed at the end; nothing leaves the machine.
#
# Usage: bash scripts/quickstart.sh [--duration SECONDS] [--keep] [--no-install]
#   --duration SECONDS  stop by itself after that long (default: run until Ctrl-C)
#   --keep              keep the temporary folder (settings, logs, bucket) at the end
#   --no-install        skip scripts/install-deps.sh (packages already there)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
duration=0
keep=0
install=1
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=${2:?--duration needs a number of seconds}; shift 2 ;;
    --duration=*) duration=${1#*=}; shift ;;
    --keep) keep=1; shift ;;
    --no-install) install=0; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "quickstart: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
done
case "$duration" in ''|*[!0-9]*) echo "quickstart: --duration takes whole seconds" >&2; exit 2 ;; esac

say() { printf '\033[1m%s\033[0m\n' "$*"; }
note() { printf '  %s\n' "$*"; }

# ---- install and build ----------------------------------------------------
if [ "$install" -eq 1 ]; then
  say "Installing what is missing (scripts/install-deps.sh)"
  bash "$here/scripts/install-deps.sh"
fi
build="${TARVEX_BUILD_DIR:-$here/build}"   # another build folder: TARVEX_BUILD_DIR=/path
say "Building the collector, tarvexctl and the PBX simulator into $build"
# A demo build: it trusts the test publisher's key, never a release's.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEX_PUBLISHER_KEY="$(cat "$here/tests/support/test_publisher.pub")" >/dev/null
cmake --build "$build" --target tarvexcollectorservice tarvexctl pbxsim -- -j "$(nproc)" | tail -1
bin="$build/bin"

# ---- private world under a temporary folder --------------------------------
work=$(mktemp -d /tmp/tarvex-quickstart.XXXXXX)
app="$work/app"
mkdir -p "$app" "$work/s3" "$work/pbx1" "$work/pbx2"
export TARVEX_SETTINGS="$work/settings"
export TARVEX_APP_DIR="$app"
bucket="velloran-US-Main"
pids=()

cleanup() {
  trap - INT TERM EXIT
  echo
  say "Stopping"
  if [ -n "${collector_pid:-}" ] && kill -0 "$collector_pid" 2>/dev/null; then
    kill -TERM "$collector_pid"
    for _ in $(seq 50); do kill -0 "$collector_pid" 2>/dev/null || break; sleep 0.1; done
    note "collector stopped (its last lines: $app/Log/App/Logs.log)"
  fi
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${sim_logs_ready:-}" ]; then
    note "PBX 1 (telnet) $(grep -h '^pbxsim: sent' "$work/pbx1/out.txt" || true)"
    note "PBX 2 (serial) $(grep -h '^pbxsim: sent' "$work/pbx2/out.txt" || true)"
  fi
  if [ "$keep" -eq 1 ]; then
    note "everything is kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 0' INT TERM

aws_() {
  AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 \
    AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_EC2_METADATA_DISABLED=true AWS_PAGER="" \
    /usr/bin/aws --endpoint-url "http://127.0.0.1:$s3port" "$@"
}

wait_for_file() {  # path, seconds, what
  for _ in $(seq $(( $2 * 10 ))); do [ -s "$1" ] && return 0; sleep 0.1; done
  echo "quickstart: $3 did not start; see $(dirname "$1")" >&2
  exit 1
}

say "Starting the loopback S3 server (s3rver) with the bucket $bucket"
node "$here/tests/support/s3rver_launch.js" "$here/tools/node_modules" "$work/s3" "$bucket" \
  >"$work/s3/out.txt" 2>&1 &
pids+=($!)
wait_for_file "$work/s3/port" 30 "the S3 server"
s3port=$(cat "$work/s3/port")
note "http://127.0.0.1:$s3port (keys S3RVER/S3RVER)"

say "Starting two simulated PBXs"
"$bin/pbxsim" --telnet 0 --user smdr --password quickstart --rate 2 --tag P1 \
  --log "$work/pbx1/pbxsim.log" --sent-file "$work/pbx1/sent.bin" >"$work/pbx1/out.txt" 2>&1 &
pids+=($!)
"$bin/pbxsim" --serial pty --link "$work/ttyPBX2" --rate 1 --tag P2 \
  --log "$work/pbx2/pbxsim.log" --sent-file "$work/pbx2/sent.bin" >"$work/pbx2/out.txt" 2>&1 &
pids+=($!)
wait_for_file "$work/pbx1/out.txt" 10 "PBX 1"
wait_for_file "$work/pbx2/out.txt" 10 "PBX 2"
sim_logs_ready=1
telnet_port=$(awk '/^pbxsim: telnet/ {print $4}' "$work/pbx1/out.txt")
note "PBX 1: telnet on 127.0.0.1:$telnet_port, login smdr, 2 records a second"
note "PBX 2: serial line $work/ttyPBX2 -> $(readlink "$work/ttyPBX2"), 1 record a second"

say "Writing a private settings file ($TARVEX_SETTINGS) and $app/comport2.ini"
ctl="$bin/tarvexctl"
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
while read -r name value; do
  "$ctl" set "$name" "$value" 2>/dev/null
done <<EOF
AccID QUICKSTART-0001
Login 1
PackageLevel 4
FirstSetting 1
DebugLog 1
DebugOutPutType 1
ProbeTarget 127.0.0.1
S3AccessKey S3RVER
S3Endpoint0 http://127.0.0.1:$s3port
PBXEnable1 1
ConType1 1
ConIP1 127.0.0.1
ConPort1 $telnet_port
ConUser1 smdr
PBXType1 101
PBXEnable2 1
ConType2 0
PBXType2 202
EOF
echo S3RVER | "$ctl" set S3SecretKey -
echo quickstart | "$ctl" set ConPassword1 -
"$ctl" set UpdateSite ""   # stored empty: no update checks
# The other seven storage rows point at a closed loopback port, so a failed
# upload never leaves the machine.
for r in 1 2 3 4 5 6 7; do "$ctl" set "S3Endpoint$r" "http://127.0.0.1:$closed_port"; done
printf '[ComPort1]\r\nPort=%s\r\nBaudRate=9600\r\nStopBits=1\r\nDataBits=8\r\nParity=None\r\nFlowControl=None\r\n' \
  "$work/ttyPBX2" >"$app/comport2.ini"

say "Starting the collector"
"$bin/tarvexcollectorservice" >"$work/collector.out" 2>&1 &
collector_pid=$!
started=$(date +%s)

cat <<EOF

What happens now (service tier 4):
  * Each PBX's records go into one raw file per minute: $app/Log/Raw/PBX<n>-<yyyymmdd><minute of the day>.log
  * At second 0 of every minute the minute's file is closed; right after, the compression
    tick turns it into a zlib file in Log/Gz and the upload tick puts it into the bucket as
    <AccID>-<channel>-<MD5>-<PBX type>.log and deletes it.
  * So the first objects appear at the first minute boundary after the start. The telnet login takes
    8 seconds (the collector waits 4 s before the user name and 4 s before the password).
  Activity log: $app/Log/App/Logs.log    Status: $app/Log/status.json
EOF
[ "$duration" -gt 0 ] && note "Running for $duration seconds; Ctrl-C stops earlier." || note "Ctrl-C stops."
echo

minute_name() {  # PBX1-20261213123.log -> "PBX1 12-13 02:03"
  local f=${1%.log} ch date mod
  ch=${f%%-*}; date=${f#*-}; mod=${date:8}; date=${date:0:8}
  [[ "$mod" =~ ^[0-9]+$ ]] || { echo "$1"; return; }
  printf '%s %s-%s %02d:%02d' "$ch" "${date:4:2}" "${date:6:2}" $((10#$mod / 60)) $((10#$mod % 60))
}

declare -A seen_gz=() seen_obj=()
shown_object=0
last_minute=""
while :; do
  now=$(date +%s)
  if [ "$duration" -gt 0 ] && [ $((now - started)) -ge "$duration" ]; then break; fi
  if ! kill -0 "$collector_pid" 2>/dev/null; then
    say "The collector ended by itself; its output:"
    tail -20 "$work/collector.out"
    exit 1
  fi
  minute=$(date +%H:%M)
  if [ "$minute" != "$last_minute" ]; then
    [ -n "$last_minute" ] && say "-- minute boundary $minute:00: the files of $last_minute are finished --"
    last_minute=$minute
  fi

  raw=""
  if compgen -G "$app/Log/Raw/*" >/dev/null; then
    for f in "$app"/Log/Raw/*; do raw+=" $(minute_name "$(basename "$f")") $(stat -c %s "$f")B;"; done
  fi
  sent1=$(awk '/sent records=/ {r=$3} END {print r}' "$work/pbx1/pbxsim.log" 2>/dev/null)
  sent2=$(awk '/sent records=/ {r=$3} END {print r}' "$work/pbx2/pbxsim.log" 2>/dev/null)
  printf '%s  PBX1 %s  PBX2 %s  raw files:%s\n' "$(date +%T)" "${sent1:-records=0}" "${sent2:-records=0}" \
    "${raw:- none yet}"

  if compgen -G "$app/Log/Gz/*" >/dev/null; then
    for f in "$app"/Log/Gz/*; do
      b=$(basename "$f")
      [ -n "${seen_gz[$b]:-}" ] && continue
      seen_gz[$b]=1
      note "compressed: Log/Gz/$b ($(minute_name "$b"), $(stat -c %s "$f") bytes, zlib)"
    done
  fi

  keys=$(aws_ s3api list-objects-v2 --bucket "$bucket" --query 'Contents[].Key' --output text 2>/dev/null || true)
  for k in $keys; do
    [ "$k" = "None" ] && continue
    [ -n "${seen_obj[$k]:-}" ] && continue
    seen_obj[$k]=1
    meta=$(aws_ s3api head-object --bucket "$bucket" --key "$k" \
      --query '[ContentLength, Metadata.accid, Metadata.pbxid, Metadata.pbxtype, Metadata.userlevel, Metadata.clip, Metadata.cliver]' \
      --output text 2>/dev/null || true)
    read -r len accid pbxid pbxtype level clip cliver <<<"$meta"
    say "object in s3://$bucket: $k"
    note "$len bytes; metadata accid=$accid pbxid=$pbxid pbxtype=$pbxtype userlevel=$level clip=$clip cliver=$cliver"
    if [ "$shown_object" -eq 0 ]; then
      shown_object=1
      aws_ s3api get-object --bucket "$bucket" --key "$k" "$work/object.bin" >/dev/null
      note "decompressed back into records (first lines):"
      { python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], "rb").read()))' \
          "$work/object.bin" 2>/dev/null | tr -d '\r' | head -8 | sed 's/^/    | /'; } || true
      note "(the same bytes the PBX printed: nothing is parsed or converted on the way)"
    fi
  done
  grep -hE "Error|Connected TCP/IP|Opened \(|Lost|Reopened" "$app/Log/App/Logs.log" 2>/dev/null \
    | tail -n +$(( ${log_lines:-0} + 1 )) | sed 's/^/  log: /' || true
  log_lines=$(grep -chE "Error|Connected TCP/IP|Opened \(|Lost|Reopened" "$app/Log/App/Logs.log" 2>/dev/null || echo 0)
  sleep 5
done
exit 0
