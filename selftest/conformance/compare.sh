#!/usr/bin/env bash
# Runs the driver-independent uAPI cases (drm_conformance) on the simulated board and on a
# real kernel (kernel-box: Linux with vkms in QEMU) and fails on any line that differs,
# apart from the lines listed below.
#
#   selftest/conformance/compare.sh [BUILD_DIR]     (default build/default)
#
# kernel-box is found as $KERNEL_BOX, or in shared/ beside the checkout. It builds its
# kernel once per machine (cached); a machine where it cannot run fails here, clearly.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
prog=$build/bin/drm_conformance
simboard=$build/bin/simboard

# Lines that may differ, by case name (the text before ": "):
allowed=(
    # What a driver decides, not the core: none of the cases so far (formats, plane counts
    # and writeback sizes are left out of the program for that reason).
)

die() { echo "conformance: $*" >&2; exit 1; }
[ -x "$prog" ] || die "no $prog (build the preset first)"
box=${KERNEL_BOX:-$root/../shared/kernel-box/kernel-box}
[ -x "$box" ] || die "kernel-box not found at $box (set KERNEL_BOX)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$prog" "$work/drm_conformance"
"$simboard" run -- "$work/drm_conformance" >"$work/board.out" 2>&1 ||
    die "the program failed on the board: $(tail -3 "$work/board.out")"
# A first run builds the kernel (minutes); a boot takes seconds. Never wait for ever.
if ! KERNEL_BOX_TIMEOUT=${KERNEL_BOX_TIMEOUT:-180} timeout 1200 "$box" "$work/drm_conformance" \
        >"$work/box.out" 2>"$work/box.err"; then
    tail -5 "$work/box.err" >&2
    die "kernel-box could not run the program on a real kernel"
fi
sed -n '/^=== drm_conformance$/,/^=== exit/p' "$work/box.out" | sed '1d;$d' >"$work/kernel.out"
[ -s "$work/kernel.out" ] || die "kernel-box gave no output"

filter() {
    local a pattern=""
    for a in "${allowed[@]}"; do pattern+="${pattern:+|}$(printf '%s' "$a" | sed 's/\./\\./g')"; done
    grep -Ev "^(${pattern}): " "$1" || true
}
total=$(wc -l <"$work/kernel.out")
same=$(comm -12 <(sort "$work/kernel.out") <(sort "$work/board.out") | wc -l)
echo "conformance: $same of $total cases give the kernel's answer on the board"
if ! diff -u <(filter "$work/kernel.out") <(filter "$work/board.out") >"$work/diff"; then
    echo "conformance: the board differs from the kernel (- kernel, + board):" >&2
    cat "$work/diff" >&2
    exit 1
fi
echo "conformance: no difference outside the allowed list"
