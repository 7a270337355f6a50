#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test vortcom: both widths of the C++
# toolchain, Ninja, CMake, GoogleTest's sources, Google Benchmark, and for the USB backend libusb-1.0 with
# umockdev (its tests emulate the chip for libusb; x86-64 only), and for the daemon standalone Asio,
# toml++ and CLI11, with pyserial, picocom and socat for its end-to-end tests and benchmarks. Safe to run again.
set -euo pipefail
need=()
for pkg in g++ g++-multilib cmake ninja-build googletest libbenchmark-dev pkgconf \
  libusb-1.0-0-dev umockdev libumockdev-dev \
  libasio-dev libtomlplusplus-dev libcli11-dev python3-serial picocom socat; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${need[@]}" </dev/null
fi
