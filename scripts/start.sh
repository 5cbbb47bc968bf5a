#!/usr/bin/env bash
# Installs what is missing, builds the program into build/ and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DUPLOADER_TESTS=OFF
cmake --build build -j"$(nproc)" --target firmware-uploader
exec ./build/firmware-uploader
