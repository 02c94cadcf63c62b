#!/usr/bin/env bash
# Runs programs in one boot of kernel-box (Linux with vkms and vim2m in QEMU) and writes its
# output to OUT; the conformance scripts take their program's section from it, so one boot
# serves them all.
#
#   selftest/conformance/kernel_box.sh OUT PROGRAM...
#   selftest/conformance/kernel_box.sh --section NAME OUT    (prints what NAME printed)
#
# kernel-box is found as $KERNEL_BOX, or in shared/ beside the checkout. It builds its
# kernel once per machine (cached); a machine where it cannot run fails here, clearly.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
die() { echo "kernel-box: $*" >&2; exit 1; }

if [ "${1:-}" = --section ]; then
    [ $# -eq 3 ] || die "usage: kernel_box.sh --section NAME OUT"
    sed -n "/^=== $2\$/,/^=== exit/p" "$3" | sed '1d;$d'
    exit 0
fi
[ $# -ge 2 ] || die "usage: kernel_box.sh OUT PROGRAM..."
out=$1
shift
box=${KERNEL_BOX:-$root/../shared/kernel-box/kernel-box}
[ -x "$box" ] || die "kernel-box not found at $box (set KERNEL_BOX)"
# A first run builds the kernel (minutes); a boot takes seconds. Never wait for ever.
if ! KERNEL_BOX_TIMEOUT=${KERNEL_BOX_TIMEOUT:-180} timeout 1200 "$box" "$@" >"$out" 2>"$out.err"; then
    tail -5 "$out.err" >&2
    die "could not run $* on a real kernel"
fi
grep -q '^=== ALL-DONE$' "$out" || die "the guest did not finish"
