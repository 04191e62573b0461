#!/bin/sh
# `vopipe listen` stopped with SIGINT (Ctrl-C), with no client and with a
# client connected: it exits 0, and the notice of the connection that its
# close ends, the close's own exit signal's or the client's, says that the
# close cut it rather than naming the error as a fault.
#   interrupted_listen.sh VOPIPE idle|connected
# The listener is interrupted once it has printed that it listens (and, with
# a client, the client's first message), whatever time that takes.
set -u
tool=$1 case=$2
dir=$(mktemp -d)
trap 'kill $sender 2>/dev/null; rm -rf "$dir"' EXIT
sender=
name="vopipe-tool-interrupted-$case-$$"

# Waits up to 60 s for a line matching $2 in the file $1.
wait_for_line() {
    tries=0
    until grep -q "$2" "$1"; do
        tries=$((tries + 1))
        [ "$tries" -lt 600 ] || { echo "no line '$2' within 60 s:"; cat "$1"; exit 1; }
        sleep 0.1
    done
}

"$tool" listen "$name" >"$dir/out" 2>"$dir/err" &
listener=$!
wait_for_line "$dir/out" "^listening on '$name'"
if [ "$case" = connected ]; then
    # A kept handle that sends for far longer than the test runs.
    "$tool" send "$name" hi --handle --repeat 100000 >/dev/null 2>&1 &
    sender=$!
    wait_for_line "$dir/out" ' DATA 2 "hi"$'
fi
kill -INT "$listener"
wait "$listener"
status=$?
cat "$dir/out"
[ "$status" -eq 0 ] || { echo "the listener exited $status, not 0"; exit 1; }
# The last notice is that of the connection which the close cut, and it
# says so; no notice names ERROR_INVALID_HANDLE.
if grep -q 'ERROR_INVALID_HANDLE\|ERROR_OPERATION_ABORTED' "$dir/out"; then
    echo "a notice names the close's cut as an error"
    exit 1
fi
# Idle, the close's own connection may also have ended with its close
# signal read first.
cut='^[0-9:.]* OFFLINE 62 \(6\|995\) (cut by the server'"'"'s close)$'
[ "$case" = connected ] || cut="$cut\\|^[0-9:.]* OFFLINE 62 0 (close signal)$"
grep -q "$cut" "$dir/out" || { echo "no notice of the connection that the close ended"; exit 1; }
grep -q '^[0-9]* deliver[a-z]*: [0-9]* DATA, [0-9]* OFFLINE$' "$dir/out" || { echo "no final count"; exit 1; }
