#!/bin/sh
# qx-receiver-sim as a user runs it: help, a refused option, plugging in, and SIGTERM unplugging.
set -u
program="$1"
bus=$(mktemp -d /tmp/qxsim-XXXXXX) || exit 1
log="$bus/log"
trap 'rm -rf "$bus"' EXIT
fail() { echo "FAIL: $*"; [ -f "$log" ] && cat "$log"; exit 1; }

"$program" --help > "$log" 2>&1 || fail "--help did not exit 0"
grep -q '^Usage: qx-receiver-sim' "$log" || fail "--help printed no usage line"
grep -q -- '--unplug-after' "$log" || fail "--help does not list the faults"

"$program" --bus "$bus" --marker 0x07 > "$log" 2>&1
[ $? -eq 2 ] || fail "a bad marker was not refused with exit code 2"
grep -q 'The packet marker must be 0x00 or 0x20.' "$log" || fail "a bad marker gave no sentence"

# The program says where it plugged in once the socket is listening; $1 says which run it is.
wait_until_plugged_in() {
    local tries=0
    until grep -q 'plugged in at' "$log"; do
        tries=$((tries + 1))
        [ $tries -le 100 ] || { kill "$pid"; fail "never plugged in$1"; }
        kill -0 "$pid" 2>/dev/null || fail "exited before plugging in$1"
        sleep 0.1
    done
}

"$program" --bus "$bus" --name one > "$log" 2>&1 &
pid=$!
wait_until_plugged_in ""
[ -S "$bus/one.qxr" ] || { kill "$pid"; fail "no socket on the bus"; }
kill -TERM "$pid"
wait "$pid"
[ $? -eq 0 ] || fail "SIGTERM did not end it cleanly"
[ ! -e "$bus/one.qxr" ] || fail "the socket stayed after SIGTERM"
grep -q 'unplugged; 0 waypoint(s) stored' "$log" || fail "no unplug report"
# Waypoints typed in UTF-8 are stored in the receiver's ISO-8859-1 ("Grüße" is 5 bytes there)
# and reported in UTF-8 again; a character beyond ISO-8859-1 is stored as '?' ("€uro", and
# "Москва" is 6 bytes). Bytes that are not UTF-8 (code page 1252 "Grüße €", a cut-off sequence)
# are taken as code page 1252, as a Windows command line mostly gives them: its ISO-8859-1 part
# is stored as it is, its "€" (0x80) as '?'.
latin1=$(printf 'Gr\374\337e \200')
cut=$(printf 'Caf\303')
# Emptied here, not by the redirection in the background job: that may come after the wait below
# has already read the first run's "plugged in" line.
: > "$log"
"$program" --bus "$bus" --name two --waypoint 'Café;47.5;8.25;Grüße' --waypoint '€uro;1;2;Москва' \
    --waypoint "$latin1;3;4;$latin1" --waypoint "$cut;5;6" > "$log" 2>&1 &
pid=$!
wait_until_plugged_in " with a waypoint"
kill -TERM "$pid"
wait "$pid"
grep -q 'unplugged; 4 waypoint(s) stored' "$log" || fail "the typed waypoints were not all stored"
grep -q '^  Café  .* 47.500000    8.250000 .*comment 5 bytes$' "$log" ||
    fail "a UTF-8 waypoint was not stored as ISO-8859-1 and reported as UTF-8"
grep -q '^  ?uro  .*  1.000000    2.000000 .*comment 6 bytes$' "$log" ||
    fail "characters beyond ISO-8859-1 were not stored as one '?' each"
grep -q '^  Grüße ?  .*  3.000000    4.000000 .*comment 7 bytes$' "$log" ||
    fail "code page 1252 bytes on the command line were not stored as ISO-8859-1"
grep -q '^  CafÃ  .*  5.000000    6.000000 .*comment 0 bytes$' "$log" ||
    fail "a cut-off UTF-8 sequence was not taken as code page 1252"
echo "qx-receiver-sim program test passed"
