#!/bin/bash
# Builds the libFuzzer targets with clang into build/fuzz (from the source
# tree's root): build/fuzz/clientconfig_fuzz and build/fuzz/machineconfig_fuzz.
# Run one for a few minutes, e.g.
#   build/fuzz/clientconfig_fuzz -max_total_time=180 -max_len=512 <corpus folder>
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -I. -Imain)
read -r -a qt <<<"$(pkg-config --cflags --libs Qt6Core Qt6Xml)"
clang++ "${flags[@]}" tests/fuzz/clientconfig_fuzz.cpp main/Engine/ClientConfig.cpp "${qt[@]}" -o "$out/clientconfig_fuzz"
clang++ "${flags[@]}" tests/fuzz/machineconfig_fuzz.cpp prefixprep/FrameworkConfiguration.cpp prefixprep/Errors.cpp \
    prefixprep/Files.cpp common/Files.cpp common/Errors.cpp "${qt[@]}" -o "$out/machineconfig_fuzz"
