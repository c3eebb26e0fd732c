#!/usr/bin/env bash
# Builds the benchmark programs of bench/ and what they need without sanitizers (optimised, in
# build-bench/ under the repository root) and runs every one, one after another (Google
# Benchmark programs: the USB model's cost per bulk transfer and per MiB moved, and the
# framework's bulk path). Options after "--" go to every program, e.g.
# --benchmark_filter=Loopback or --benchmark_min_time=0.1. QM71_JOBS sets the number of
# parallel build jobs (default: the number of processors).
#
#   tools/bench.sh [build-dir] [-- benchmark options]

set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-bench
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
    build=$1
    shift
fi
[ "${1-}" = "--" ] && shift
options=("$@")
jobs=${QM71_JOBS:-$(nproc 2>/dev/null || echo 2)}

step() { printf '\n==> %s\n' "$*"; }

if [ -z "$(find "$root/bench" -type f \( -name '*.cpp' -o -name 'CMakeLists.txt' \) 2>/dev/null)" ]; then
    echo "There are no benchmarks under bench/ yet: nothing to run."
    exit 0
fi

step "Configuring the benchmark build in $build (no sanitizers, native only)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQM71_SANITIZE=OFF -DQM71_CROSS=OFF

step "Building the benchmark programs with $jobs jobs"
cmake --build "$build" --target benchmarks --parallel "$jobs"

mapfile -t benchmarks < <(find "$build/bench" -type f -perm -u+x -not -path '*/CMakeFiles/*' 2>/dev/null | sort)
if [ ${#benchmarks[@]} -eq 0 ]; then
    echo "No benchmark program was built (is Google Benchmark installed? Debian package libbenchmark-dev)."
    exit 0
fi

# Debian builds its Google Benchmark library without NDEBUG, so every program prints "Library was
# built as DEBUG". That concerns the library's own bookkeeping around the timed loops; the code
# measured here is built optimised (-O3, Release).
echo "Note: \"Library was built as DEBUG\" below is about Debian's Google Benchmark library, not this build (Release)."
status=0
for benchmark in "${benchmarks[@]}"; do
    step "Running ${benchmark#"$build"/}"
    "$benchmark" ${options[@]+"${options[@]}"} || { echo "${benchmark#"$build"/} failed" >&2; status=1; }
done
exit $status
