#!/usr/bin/env bash
# Builds the native tree without sanitizers (optimised, in build-bench/ under the repository
# root) and runs every benchmark program built from bench/, one after another.
#
#   tools/bench.sh [build-dir]

set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-bench}
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n==> %s\n' "$*"; }

if [ -z "$(find "$root/bench" -type f \( -name '*.cpp' -o -name 'CMakeLists.txt' \) 2>/dev/null)" ]; then
    echo "There are no benchmarks under bench/ yet: nothing to run."
    exit 0
fi

step "Configuring the benchmark build in $build (no sanitizers, native only)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQM71_SANITIZE=OFF -DQM71_CROSS=OFF

step "Building with $jobs jobs"
cmake --build "$build" --parallel "$jobs"

mapfile -t benchmarks < <(find "$build/bench" -type f -perm -u+x -not -path '*/CMakeFiles/*' 2>/dev/null | sort)
if [ ${#benchmarks[@]} -eq 0 ]; then
    echo "There are no benchmark programs under bench/ yet: nothing to run."
    exit 0
fi

status=0
for benchmark in "${benchmarks[@]}"; do
    step "Running ${benchmark#"$build"/}"
    "$benchmark" || { echo "${benchmark#"$build"/} failed" >&2; status=1; }
done
exit $status
