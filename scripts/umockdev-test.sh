#!/bin/sh
# Runs a test program inside umockdev (its preload library redirects /sys, /dev and the
# device nodes to the test bed the program sets up). Under AddressSanitizer the preload is
# loaded before the sanitizer's runtime, which ASan accepts only with
# verify_asan_link_order=0. Under ThreadSanitizer the test bed's own threads synchronise
# through GLib's locks, which it does not see: their reports are suppressed
# (tests/support/umockdev/tsan-suppressions.txt), never those of libusb or the program.
usage="Usage: scripts/umockdev-test.sh PROGRAM [ARG...]

Runs PROGRAM under umockdev-wrapper (the tests of the umockdev tier; ctest calls it).

  -h, --help  this text
"
case "${1:-}" in
  -h | --help)
    [ "$#" -eq 1 ] || { printf 'umockdev-test.sh: unexpected argument "%s" after %s\n\n%s' "$2" "$1" "$usage" >&2; exit 2; }
    printf '%s' "$usage"; exit 0 ;;
  "") printf 'umockdev-test.sh: no program\n\n%s' "$usage" >&2; exit 2 ;;
esac
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
supp="$(cd "$(dirname "$0")/.." && pwd)/tests/support/umockdev/tsan-suppressions.txt"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$supp"
exec umockdev-wrapper "$@"
