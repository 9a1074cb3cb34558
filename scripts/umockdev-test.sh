#!/bin/sh
# Runs a test program inside umockdev (its preload library redirects /sys, /dev and the
# device nodes to the test bed the program sets up). Under AddressSanitizer the preload is
# loaded before the sanitizer's runtime, which ASan accepts only with
# verify_asan_link_order=0.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
exec umockdev-wrapper "$@"
