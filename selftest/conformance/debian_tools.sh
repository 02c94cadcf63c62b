#!/usr/bin/env bash
# Debian's DRM tools against the board, as a new user tries it: modetest (legacy mode set with
# page flips, by driver name, atomic with a plane), proptest setting a property, vbltest, and
# drm_info with no arguments, on the ACPI and the device-tree boards; then the vblank rate of
# one client while eight others keep the card busy.
#
#   selftest/conformance/debian_tools.sh [BUILD_DIR]     (default build/default)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
simboard=$build/bin/simboard
boards=$build/share/simboard/boards
status=0
fail() { echo "debian tools: $*" >&2; status=1; }
for t in modetest proptest vbltest drm_info; do
    command -v "$t" >/dev/null || { echo "debian tools: $t is not installed (scripts/install-deps)" >&2; exit 1; }
done

# One board: everything inside one run, each tool's output kept for the checks below.
check_board() {
    local board=$1 out
    out=$(mktemp -d)
    "$simboard" run --board "$boards/$board" -- bash -c '
        set -u
        out=$1
        conn=$(modetest -M zelvan_dp -c | awk "\$3 == \"connected\" {print \$1; exit}")
        crtc=$(modetest -M zelvan_dp -p | awk "/^CRTCs:/ {getline; getline; print \$1; exit}")
        plane=$(modetest -M zelvan_dp -p | awk "/^Planes:/ {getline; getline; print \$1; exit}")
        mode=$(modetest -M zelvan_dp -c | awk -v c="$conn" "\$1 == c {f = 1} f && /#0 / {print \$2; exit}")
        echo "$conn $crtc $plane $mode" >"$out/ids"
        modetest -M zelvan_dp -c >"$out/connectors" 2>&1
        # The tools run until their standard input ends (vbltest: until it has data).
        sleep 2 | timeout 10 modetest -M zelvan_dp -s "$conn@$crtc:$mode" -v >"$out/legacy" 2>&1
        sleep 1 | timeout 10 modetest -M zelvan_dp -a -s "$conn@$crtc:$mode" \
            -P "$plane@$crtc:64x64" >"$out/atomic" 2>&1
        dpms=$(modetest -M zelvan_dp -c | awk -v c="$conn" "\$1 == c {f = 1} f && /DPMS:/ {print \$1; exit}")
        proptest -M zelvan_dp "$conn" connector "$dpms" 0 >"$out/proptest" 2>&1
        echo "proptest status $?" >>"$out/proptest"
        (sleep 4 | modetest -M zelvan_dp -s "$conn@$crtc:$mode" >/dev/null 2>&1 &)
        sleep 1
        sleep 4 | timeout -s INT 2.5 vbltest -M zelvan_dp >"$out/vbltest" 2>&1
        drm_info >"$out/drm_info" 2>&1
        wait
    ' _ "$out" || true
    local want
    for want in "connectors:connected" "legacy:setting mode" "legacy:freq: " \
                "atomic:testing 64x64@XR24 on plane" "atomic:setting mode" "proptest:proptest status 0" "vbltest:freq: " \
                "drm_info:Node: /dev/dri/card0" "drm_info:Driver: zelvan_dp"; do
        grep -q -- "${want#*:}" "$out/${want%%:*}" ||
            { fail "$board: ${want%%:*} lacks \"${want#*:}\""; sed 's/^/    /' "$out/${want%%:*}" | tail -5 >&2; }
    done
    echo "debian tools: $board: modetest, proptest, vbltest and drm_info checked ($(cat "$out/ids"))"
    rm -rf "$out"
}
check_board default.json
check_board devicetree.json

# The card's vblank rate under eight busy clients, within 1% of the mode's: counted on
# the card's counter and stamps, so a starved client does not change it. A timing
# check: when it fails it runs once more, named here.
if ! "$simboard" run -- "$build/bin/drm_vblank_load" 8 120; then
    echo "rerun (timing): drm_vblank_load"
    "$simboard" run -- "$build/bin/drm_vblank_load" 8 120 || fail "the vblank rate fell under load"
fi
exit "$status"
