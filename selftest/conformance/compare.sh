#!/usr/bin/env bash
# Runs the driver-independent uAPI cases (drm_conformance) on the simulated board and on a
# real kernel (kernel-box: Linux with vkms in QEMU) and fails on any line that differs,
# apart from the lines listed below.
#
#   selftest/conformance/compare.sh [BUILD_DIR]     (default build/default)
#
# The real kernel's answers come from a kernel-box boot (kernel_box.sh): the one whose output
# KERNEL_BOX_OUTPUT names (run-tests shares one boot among the conformance scripts), or a
# boot of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$prog" "$work/drm_conformance"
"$simboard" run -- "$work/drm_conformance" >"$work/board.out" 2>&1 ||
    die "the program failed on the board: $(tail -3 "$work/board.out")"
# A kernel-box boot that ran the program already (run-tests shares one), or one of our own.
box_out=${KERNEL_BOX_OUTPUT:-$work/box.out}
[ -n "${KERNEL_BOX_OUTPUT:-}" ] || "$here/kernel_box.sh" "$box_out" "$work/drm_conformance" ||
    die "kernel-box could not run the program on a real kernel"
"$here/kernel_box.sh" --section drm_conformance "$box_out" >"$work/kernel.out"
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
