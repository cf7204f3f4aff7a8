#!/usr/bin/env bash
# Installs the Debian packages that building and testing velmor needs, and
# what tools/fetch_model.sh needs to build its own Python environment.
#   build:  g++ cmake ninja-build pkg-config and the libraries the sources link
#           (jemalloc: the velmor program's allocator)
#   tests:  /usr/bin/python3 with numpy (reference numerics), jinja2 (chat
#           templates) and sentencepiece (the T5 tokenizer cross-check); curl
#           (server end-to-end tests)
#   benchmarks: openssl (the SHA-256 rate the pack digest is compared against)
#   models: python3-venv (the virtual environment of tools/fetch_model.sh)
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libcpp-httplib-dev libicu-dev libssl-dev libjemalloc-dev
          libgtest-dev libbenchmark-dev python3 python3-numpy python3-jinja2 python3-sentencepiece
          python3-venv curl openssl)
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
