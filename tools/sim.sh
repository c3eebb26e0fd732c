#!/usr/bin/env bash
# The main job: builds what qm71sim needs, optimised and without sanitizers (the native tree only,
# in build-sim/, its own build directory: the test command keeps its sanitized build/), and runs
# it, so the real times it reports are those of an optimised build.
# Arguments are passed to qm71sim, e.g.  tools/sim.sh --list   or   tools/sim.sh --scenario default
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QM71_SIM_BUILD:-$root/build-sim}
jobs=${QM71_JOBS:-$(nproc 2>/dev/null || echo 2)}

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
[ -e /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
[ -e /usr/include/CLI/CLI.hpp ] || missing+=(libcli11-dev)
[ -e /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
# windres compiles the programs' resources (the front end opens the default scenario)
command -v i686-w64-mingw32-windres >/dev/null 2>&1 || missing+=(mingw-w64)
if [ ${#missing[@]} -ne 0 ]; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "==> installing the Debian packages: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update
        apt-get install -y --no-install-recommends "${missing[@]}"
    else
        echo "install the Debian packages first, then re-run:  sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
fi

echo "==> building qm71sim in $build (optimised: Release, no sanitizers)"
# The build's output (compiler warnings of the optimised build included) goes to a log that is
# shown only when the build fails.
mkdir -p "$build"
log="$build/sim-build.log"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQM71_CROSS=OFF -DQM71_SANITIZE=OFF &&
       cmake --build "$build" --target qm71sim --parallel "$jobs"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "the build of qm71sim failed (its output is above and in $log)" >&2
    exit 1
fi
echo "==> running qm71sim $*"
exec "$build/sim/qm71sim" "$@"
