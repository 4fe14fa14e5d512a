#!/bin/sh
# The Wine side of the Windows end-to-end run: a private prefix and one
# wine server kept running for the whole suite.
#
#   wine-env.sh start PREFIX   creates the prefix when it is missing, starts
#                              the server and the Wine session
#   wine-env.sh stop PREFIX    stops the server and every Wine process of
#                              the prefix
#   wine-env.sh ports PREFIX   takes the machine's own serial devices out of
#                              a prefix whose session has started (start
#                              does it; for programs that start their own)
#   wine-env.sh check PREFIX   fails if a COM port of the prefix is not a
#                              pty's link
#
# Each session start maps the machine's serial devices (/dev/ttyS0 and up,
# USB adapters too, and the ports named in HKLM\Software\Wine\Ports) to
# com1 and up, as links in dosdevices. ttyS0 is this machine's console: a
# test that named COM1, or any COM port that it did not link to a pty
# itself, would open it. So once the session has started, every COM link
# that does not lead to a pty goes, and the start fails if one is left.
#
# The server runs in the foreground as a plain background job of this
# script (not a daemon in a session of its own): a session leader would take
# the first terminal it opens, a simulated board's pty, as its controlling
# terminal and flood standard error when that board is pulled out.
set -eu

usage() {
    echo "usage: $0 start|stop|ports|check PREFIX" >&2
    exit 2
}

[ $# -eq 2 ] || usage
action=$1
WINEPREFIX=$2
WINEARCH=win64
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY

server_log="$WINEPREFIX.server.log"
# Also looked for by the test launcher (wine_launcher.cpp).
ready_stamp=.boardcheck-prefix-ready

# Clients that find no server start one of their own, as a daemon; so wait
# until ours listens on its socket.
wait_for_server() {
    tries=0
    until ls -l "/proc/$1/fd" 2>/dev/null | grep -q 'socket:'; do
        tries=$((tries + 1))
        if [ "$tries" -gt 200 ] || [ ! -d "/proc/$1" ]; then
            echo "wine-env: no wine server came up for $WINEPREFIX (see $server_log)" >&2
            exit 1
        fi
        sleep 0.05
    done
}

start() {
    mkdir -p "$WINEPREFIX"
    # A server left over from an aborted run would refuse a second one.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    : >"$server_log"
    wineserver -f -p </dev/null >>"$server_log" 2>&1 &
    wait_for_server $!
    # The server writes the registry out only now and then, so a stamp of
    # our own tells a finished prefix.
    if [ ! -f "$WINEPREFIX/$ready_stamp" ]; then
        wineboot -i </dev/null >>"$server_log" 2>&1
        : >"$WINEPREFIX/$ready_stamp"
    else
        wineboot </dev/null >>"$server_log" 2>&1
    fi
    drop_host_ports
    echo "wine-env: server running for $WINEPREFIX"
}

drop_host_ports() {
    for link in "$WINEPREFIX"/dosdevices/com*; do
        case $(readlink "$link" 2>/dev/null) in
        /dev/pts/*) ;;
        *) rm -f "$link" ;;
        esac
    done
    check_ports
}

check_ports() {
    left=""
    for link in "$WINEPREFIX"/dosdevices/com*; do
        [ -e "$link" ] || [ -L "$link" ] || continue
        case $(readlink "$link" 2>/dev/null) in
        /dev/pts/*) ;;
        *) left="$left ${link##*/} -> $(readlink "$link")" ;;
        esac
    done
    if [ -n "$left" ]; then
        echo "wine-env: COM ports of $WINEPREFIX that are not the tests' ptys:$left" >&2
        exit 1
    fi
}

stop() {
    if [ -d "$WINEPREFIX" ]; then
        wineserver -k >/dev/null 2>&1 || true
        wineserver -w >/dev/null 2>&1 || true
        rm -f "$WINEPREFIX"/dosdevices/com[2-9][0-9] "$WINEPREFIX"/dosdevices/com[0-9][0-9][0-9]
        rm -rf "$WINEPREFIX/com-ports"
    fi
    echo "wine-env: server stopped for $WINEPREFIX"
}

case $action in
start) start ;;
stop) stop ;;
ports) drop_host_ports ;;
check) check_ports ;;
*) usage ;;
esac
