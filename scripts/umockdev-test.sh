#!/bin/sh
# Runs a test program inside umockdev (its preload library redirects /sys, /dev and the
# device nodes to the test bed the program sets up). Under AddressSanitizer the preload is
# loaded before the sanitizer's runtime, which ASan accepts only with
# verify_asan_link_order=0.
case "${1:-}" in
  -h | --help)
    printf '%s\n' "Usage: scripts/umockdev-test.sh PROGRAM [ARG...]" "" \
      "Runs PROGRAM under umockdev-wrapper (the tests of the umockdev tier; ctest calls it)." "" \
      "  -h, --help  this text"
    exit 0 ;;
esac
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
exec umockdev-wrapper "$@"
