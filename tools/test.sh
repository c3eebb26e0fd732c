#!/usr/bin/env bash
# Builds every target and runs every test: the native tree (kernel model, drivers, tests,
# simulator) with sanitizers, the Windows drivers (x86_64) and programs (i686) with mingw-w64,
# then CTest with all labels, the PE checks of the Windows images ("windows") among them.
#
#   tools/test.sh [build-dir]      (default: build/ under the repository root)
#
# On a fresh machine it installs what is missing when it runs as root (apt-get), otherwise
# it names the Debian packages to install and stops. Re-running reuses the build directory.
# QM71_JOBS sets the number of parallel jobs (default: the number of processors).

set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
jobs=${QM71_JOBS:-$(nproc 2>/dev/null || echo 2)}

step() { printf '\n==> %s\n' "$*"; }

step "Checking the tools"
# tool (a command, or a file that must exist) and the Debian package that provides it
required=(
    "cmake cmake"
    "make make"
    "g++ g++"
    "objdump binutils"
    "x86_64-w64-mingw32-g++ mingw-w64"
    "x86_64-w64-mingw32-windres mingw-w64"
    "x86_64-w64-mingw32-windmc mingw-w64"
    "x86_64-w64-mingw32-dlltool mingw-w64"
    "x86_64-w64-mingw32-objdump mingw-w64"
    "i686-w64-mingw32-g++ mingw-w64"
    "i686-w64-mingw32-windres mingw-w64"
    "i686-w64-mingw32-dlltool mingw-w64"
    "i686-w64-mingw32-objdump mingw-w64"
    "/usr/src/googletest/CMakeLists.txt googletest"
    "/usr/include/CLI/CLI.hpp libcli11-dev"
    "/usr/include/nlohmann/json.hpp nlohmann-json3-dev"
    "clang++ clang"
    # the libFuzzer run-time of the fuzz targets (only recommended by clang)
    "/usr/share/doc/libclang-rt-dev libclang-rt-dev"
)
missing_tools=() missing_packages=()
for entry in "${required[@]}"; do
    read -r tool package <<<"$entry"
    if [[ "$tool" == /* ]]; then
        [ -e "$tool" ] && continue
    else
        command -v "$tool" >/dev/null 2>&1 && continue
    fi
    missing_tools+=("$tool")
    [[ " ${missing_packages[*]-} " == *" $package "* ]] || missing_packages+=("$package")
done

if [ ${#missing_tools[@]} -ne 0 ]; then
    echo "missing: ${missing_tools[*]}"
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing the Debian packages: ${missing_packages[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update
        apt-get install -y --no-install-recommends "${missing_packages[@]}"
    else
        echo "install the Debian packages first, then re-run:" >&2
        echo "  sudo apt-get install ${missing_packages[*]}" >&2
        exit 1
    fi
else
    echo "all tools present"
fi

step "Configuring the native build in $build (sanitizers on, Windows cross builds on)"
cmake -S "$root" -B "$build" -DQM71_SANITIZE=ON -DQM71_CROSS=ON

step "Building every target with $jobs jobs (native tree, Windows drivers and programs)"
cmake --build "$build" --parallel "$jobs"

step "Running every test"
ctest --test-dir "$build" --output-on-failure --no-tests=error --parallel "$jobs"

step "All targets built and all tests passed"
