#!/usr/bin/env bash
# Debian's v4l2-compliance on the board's AEU, and on a real kernel's vim2m (kernel-box) as the
# baseline beside it (a change of the tool shows there first), both totals printed; then one
# frame streamed through the AEU by v4l2-ctl with MMAP buffers on both queues, whose output
# must decode (the board's AFBC decoder) to its input.
#
#   selftest/conformance/v4l2_compliance.sh [BUILD_DIR]     (default build/default)
#
# The baseline comes from a kernel-box boot (kernel_box.sh) that ran v4l2-compliance: the one
# whose output KERNEL_BOX_OUTPUT names (run-tests shares one boot among the conformance
# scripts), or a boot of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/default}
simboard=$build/bin/simboard
check=$build/bin/afbc_check

status=0
fail() { echo "v4l2-compliance: $*" >&2; status=1; }
die() { echo "v4l2-compliance: $*" >&2; exit 1; }
for t in v4l2-compliance v4l2-ctl; do
    command -v "$t" >/dev/null || die "$t is not installed (scripts/install-deps)"
done
[ -x "$simboard" ] && [ -x "$check" ] || die "no $simboard or $check (build the preset first)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "Total for DRIVER device NODE: N, Succeeded: S, Failed: F, Warnings: W" -> "N S F W".
totals() { sed -n 's/^Total for .*: \([0-9]*\), Succeeded: \([0-9]*\), Failed: \([0-9]*\), Warnings: \([0-9]*\)$/\1 \2 \3 \4/p' "$1"; }
say() { echo "v4l2-compliance: $1: $2 tests, $3 succeeded, $4 failed, $5 warnings"; }

# The board.
"$simboard" run -- v4l2-compliance -d /dev/video0 >"$work/board.out" 2>&1 || true
read -r n ok failed warn <<<"$(totals "$work/board.out")" || true
[ -n "${n:-}" ] || die "no totals from the board: $(tail -3 "$work/board.out")"
say "board AEU" "$n" "$ok" "$failed" "$warn"
# Every test passes on the board, as on a real kernel.
[ "$failed" = 0 ] || fail "$failed failures on the board"
! grep -q 'fail: ' "$work/board.out" || fail "the board fails: $(grep 'fail: ' "$work/board.out" | sed 's/^[[:space:]]*//' | head -3)"

# The baseline: vim2m on a real kernel passes everything.
box_out=${KERNEL_BOX_OUTPUT:-$work/box.out}
if [ -n "${KERNEL_BOX_OUTPUT:-}" ] || "$here/kernel_box.sh" "$box_out" "$(command -v v4l2-compliance)"; then
    "$here/kernel_box.sh" --section v4l2-compliance "$box_out" >"$work/kernel.out"
    read -r n ok failed warn <<<"$(totals "$work/kernel.out")" || true
    if [ -z "${n:-}" ]; then
        fail "no totals from kernel-box's vim2m"
    else
        say "kernel-box vim2m" "$n" "$ok" "$failed" "$warn"
        [ "$failed" = 0 ] || fail "vim2m fails on a real kernel: $(grep 'fail: ' "$work/kernel.out" | head -3)"
    fi
else
    fail "kernel-box could not run v4l2-compliance"
fi

# One 48x16 AR24 frame through the AEU with MMAP buffers, encoded AFBC 16x16: three
# superblocks, a 4096-byte buffer. v4l2-ctl keeps waiting after the frame on the board (its
# descriptor is always writable, so the output queue never looks drained), so the frame is
# taken once it is written whole.
head -c $((48 * 16 * 4)) /dev/urandom >"$work/source.raw"
"$simboard" run -- sh -c '
    v4l2-ctl -d /dev/video0 --set-fmt-video-out=width=48,height=16,pixelformat=AR24 \
        --set-fmt-video=width=48,height=16,pixelformat=AR24,sizeimage=4096 \
        --set-ctrl=afbc_modifier=$((0x0800000000000001)) --stream-out-mmap --stream-mmap \
        --stream-count=1 --stream-from="$1/source.raw" --stream-to="$1/frame.afbc" >"$1/ctl.out" 2>&1 &
    pid=$!
    for i in $(seq 100); do
        [ "$(stat -c %s "$1/frame.afbc" 2>/dev/null)" = 4096 ] && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
    done
    kill $pid 2>/dev/null
    wait $pid 2>/dev/null
    true' _ "$work"
if "$check" AR24 AB24 48 16 48 16 0x0800000000000001 "$work/source.raw" "$work/frame.afbc"; then
    echo "v4l2-compliance: v4l2-ctl streamed a frame through the AEU (MMAP) that decodes to its input"
else
    fail "the frame v4l2-ctl streamed through the AEU does not decode to its input: $(tail -3 "$work/ctl.out")"
fi
exit "$status"
