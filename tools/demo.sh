#!/usr/bin/env bash
# A simulated board on a pseudo-terminal and a tester on it, in this
# terminal, as at a station: press keys as the prompts say, Esc to stop.
#   tools/demo.sh BIN_DIR adapter|loopback PROGRAM BOARD [SIMULATOR OPTION...]
# The adapter wakes as a real one does (the 20th zero in a row), so a cycle
# takes as long as at a station; --zeros 1 makes it answer at once.
set -u
if [ $# -lt 4 ]; then
    cat >&2 <<USAGE
usage: $0 BIN_DIR adapter|loopback PROGRAM BOARD [SIMULATOR OPTION...]
  a simulated board on a pseudo-terminal and PROGRAM on it, in this terminal
  example: $0 build/bin adapter tiltcheck good --zeros 1
  (make demo and make demo-loopback run it; boardsim --help lists the boards)
USAGE
    exit 2
fi
bin=$1 kind=$2 program=$3 board=$4
shift 4

case $kind in
adapter) port_option=-p ;;
loopback) port_option=-d ;;
*) echo "demo: unknown board kind '$kind'" >&2; exit 2 ;;
esac
for file in "$bin/boardsim" "$bin/$program"; do
    if [ ! -x "$file" ]; then
        echo "demo: $file is not built" >&2
        exit 2
    fi
done

port_file=$(mktemp)
"$bin/boardsim" "$kind" --board "$board" "$@" >"$port_file" </dev/null &
simulator=$!
trap 'kill "$simulator" 2>/dev/null; wait "$simulator" 2>/dev/null; rm -f "$port_file"' EXIT

port=
for _ in $(seq 200); do
    port=$(head -n 1 "$port_file")
    [ -n "$port" ] && break
    if ! kill -0 "$simulator" 2>/dev/null; then
        echo "demo: the simulator did not start" >&2
        exit 1
    fi
    sleep 0.01
done
if [ -z "$port" ]; then
    echo "demo: the simulator gave no port" >&2
    exit 1
fi

echo "demo: simulated $kind board '$board' on $port"
if [ "$kind" = adapter ] && [ $# -eq 0 ]; then
    echo "demo: the adapter answers only the 20th zero in a row, as a real one does:" \
        "most of a cycle's 3 s is its wake-up"
fi
"$bin/$program" "$port_option" "$port"
status=$?
echo "demo: $program ended with exit status $status"
