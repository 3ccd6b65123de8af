#!/usr/bin/env bash
# How long a LuaLaTeX build through the service with a 20 s limit takes to answer while another
# process of the user holds the fills' lock (`locks/fontcache-fill`) from before the service's
# start, and what it answers. The lock is held for 120 s; an answer before then is the build's
# own. Prints figures, never fails on them.
#
#   bench/fill_lock_wait.sh [path/to/quor-server]
set -euo pipefail

server=${1:-${QUOR_SERVER_BIN:-$(dirname "$0")/../build/quor-server}}
work=$(mktemp -d)
server_pid=
holder_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  if [[ -n $holder_pid ]]; then kill "$holder_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

data=$work/data
mkdir -p "$work/home" "$data/quires/l"
chmod 700 "$data"
mkdir -m 700 "$data/locks"
printf '{"timeoutSecs": 20}' >"$data/settings.json"
printf '%% !TEX program = lualatex\n\\documentclass{article}\n\\begin{document}\nHello.\n\\end{document}\n' \
  >"$data/quires/l/main.tex"
# A lock file only this user may open, as Quor makes them, held by another process.
install -m 600 /dev/null "$data/locks/fontcache-fill"
flock "$data/locks/fontcache-fill" sleep 120 &
holder_pid=$!
sleep 1

QUOR_HOME="$data" HOME="$work/home" "$server" >"$work/out" 2>"$work/err" &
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
sleep 2
start=$(date +%s.%N)
reply=$(curl -s -X POST "$address/api/p/l/build?wait=1")
end=$(date +%s.%N)
printf 'answered after %.1f s (limit 20 s, lock held 120 s): %s\n' "$(echo "$end - $start" | bc)" \
  "$(printf '%s' "$reply" | head -c 400)"
