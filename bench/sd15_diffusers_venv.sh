#!/usr/bin/env bash
# Creates the virtual environment that bench/sd15_diffusers.py runs in: torch,
# diffusers, transformers and safetensors from PyPI. It lives outside the
# repository (default $HOME/.cache/velmor/venv-diffusers); tools/setup.sh does
# not install it and CI does not use it: only this benchmark needs the peer.
#
# PyPI's torch wheel for Linux x86-64 brings the CUDA runtime wheels along as
# dependencies (several GB on disk) although the processor run never loads a
# device; the script prints the free space before and the venv's size after.
#
# Usage: bench/sd15_diffusers_venv.sh [VENV_DIR]
set -euo pipefail
venv=${1:-$HOME/.cache/velmor/venv-diffusers}
mkdir -p "$(dirname "$venv")"
df -h "$(dirname "$venv")" | tail -1
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
"$venv/bin/python" -m pip install -q --disable-pip-version-check torch diffusers transformers safetensors
"$venv/bin/python" -c 'import torch, diffusers, transformers; print("torch", torch.__version__, "diffusers", diffusers.__version__, "transformers", transformers.__version__)'
du -sh "$venv"
