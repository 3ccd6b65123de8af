#!/usr/bin/env bash
# Idle resident memory of quor-server, and GET /api/health under wrk first alone, then beside 100
# open /api/events streams, with the ratio of the two p99 latencies. Goals: idle memory under
# 15 MB; p99 with the streams open at most 1.2 times the p99 alone. Prints figures, never fails
# on them: the machines are shared and noisy.
#
#   bench/service.sh [path/to/quor-server] [wrk duration, default 10s]
set -euo pipefail

server=${1:-${QUOR_SERVER_BIN:-$(dirname "$0")/../build/quor-server}}
duration=${2:-10s}
streams=100

work=$(mktemp -d)
server_pid=
stream_pids=()
cleanup() {
  for pid in "${stream_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home"
QUOR_HOME="$work/home" HOME="$work/home" "$server" >"$work/out" 2>"$work/err" &
server_pid=$!
for _ in $(seq 100); do
  [[ -s $work/out ]] && break
  sleep 0.1
done
address=$(head -n 1 "$work/out")
if [[ $address != http://127.0.0.1:* ]]; then
  echo "quor-server did not print its address" >&2
  cat "$work/err" >&2
  exit 1
fi

# Settle, then read the resident size of the idle service.
sleep 2
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")

# p99 of a wrk --latency report, in milliseconds.
p99_ms() {
  awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000;
    print v }' "$1"
}
rate() { awk '/^Requests\/sec:/ {print $2}' "$1"; }

run_wrk() { wrk -t2 -c16 -d"$duration" --latency "$address/api/health" >"$1"; }

run_wrk "$work/alone"

for _ in $(seq "$streams"); do
  curl -sN "$address/api/events" >/dev/null 2>&1 &
  stream_pids+=($!)
done
sleep 2
open_streams=$(ls "/proc/$server_pid/task" | wc -l)

run_wrk "$work/busy"

alone=$(p99_ms "$work/alone")
busy=$(p99_ms "$work/busy")
awk -v rss="$rss_kb" -v a="$alone" -v b="$busy" -v ra="$(rate "$work/alone")" \
    -v rb="$(rate "$work/busy")" -v threads="$open_streams" -v n="$streams" 'BEGIN {
  printf "idle resident memory:        %.1f MB (goal: under 15 MB)\n", rss / 1024
  printf "GET /api/health alone:       %s req/s, p99 %.3f ms\n", ra, a
  printf "with %d event streams:      %s req/s, p99 %.3f ms (server threads: %d)\n", n, rb, b, threads
  if (a > 0) printf "p99 ratio streams/alone:     %.2f (goal: at most 1.2)\n", b / a
}'
