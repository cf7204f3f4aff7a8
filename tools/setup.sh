#!/usr/bin/env bash
# Installs the Debian packages that building and testing velmor needs.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libtbb-dev libcpp-httplib-dev libicu-dev libssl-dev
          libgtest-dev libbenchmark-dev python3-numpy python3-jinja2 curl openssl)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
