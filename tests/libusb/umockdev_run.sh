#!/bin/sh
# Runs a program the way the libusb tests need: with umockdev's preload library (so that libusb
# sees the emulated devices), a temporary directory of its own for the testbeds, and
# AddressSanitizer told that the preload library comes first.  CTest runs the tests through it.
#   tests/libusb/umockdev_run.sh build/x64/tests/libusb/libusb_tests [gtest options]
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/vortcom-usb.XXXXXX") || exit 1
ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" TMPDIR="$dir" \
  LD_PRELOAD="libumockdev-preload.so.0${LD_PRELOAD:+:$LD_PRELOAD}" "$@"
status=$?
rm -rf "$dir"
exit $status
