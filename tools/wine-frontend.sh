#!/usr/bin/env bash
# Optional, and not part of the test command: runs the real tq40rx_driver.exe under Wine on a
# virtual X display (Xvfb), with a TQ40RX.ini beside it, and saves a screenshot of the screen
# once its window is up.
#
#   tools/wine-frontend.sh [--install] [--exe PATH] [--out FILE] [--wait SECONDS]
#
#   --install        install what is missing (as root): Debian's wine32 (the i386 architecture
#                    is added for it), xvfb, x11-apps (xwd) and imagemagick (convert); without it
#                    the script names the missing packages and stops
#   --exe PATH       the program (default: build/win32/programs/tq40rx_driver.exe, which
#                    tools/test.sh builds)
#   --out FILE       the screenshot (default: build/wine-frontend.png)
#   --wait SECONDS   how long the window has to come up (default: 10)
#
# The Wine prefix (32-bit) lives in build/wine-prefix and is made on the first run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exe="$root/build/win32/programs/tq40rx_driver.exe"
out="$root/build/wine-frontend.png"
wait_seconds=10
install=0

usage() {
    sed -n '2,/^# The Wine prefix/s/^# \{0,1\}//p' "$0" >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case "$1" in
        --install) install=1; shift ;;
        --exe) exe="${2:-}"; shift 2 || usage ;;
        --out) out="${2:-}"; shift 2 || usage ;;
        --wait) wait_seconds="${2:-}"; shift 2 || usage ;;
        -h|--help) usage ;;
        *) echo "wine-frontend: unknown argument $1" >&2; usage ;;
    esac
done
[[ "$wait_seconds" =~ ^[0-9]+$ ]] || { echo "wine-frontend: --wait takes whole seconds" >&2; exit 2; }
[ -f "$exe" ] || { echo "wine-frontend: $exe not found: build it first (tools/test.sh)" >&2; exit 1; }

# tool and the Debian package that provides it
required=("wine wine32:i386" "Xvfb xvfb" "xwd x11-apps" "convert imagemagick")
missing=()
for entry in "${required[@]}"; do
    read -r tool package <<<"$entry"
    command -v "$tool" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -ne 0 ]; then
    if [ "$install" -eq 1 ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "==> installing the Debian packages: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        if [[ " ${missing[*]} " == *":i386 "* ]]; then
            dpkg --add-architecture i386
        fi
        apt-get update
        apt-get install -y --no-install-recommends "${missing[@]}"
    else
        echo "missing: ${missing[*]}" >&2
        echo "re-run as root with --install, or install them first (wine32 needs: dpkg --add-architecture i386)" >&2
        exit 1
    fi
fi

export WINEPREFIX="$root/build/wine-prefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko prompts in the new prefix
mkdir -p "$(dirname "$out")"

display=""
for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
        display=":$n"
        break
    fi
done
[ -n "$display" ] || { echo "wine-frontend: no free X display between :90 and :120" >&2; exit 1; }

xvfb_pid="" wine_pid=""
cleanup() {
    [ -z "$wine_pid" ] || kill "$wine_pid" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

echo "==> starting Xvfb on $display (1024 x 768)"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
sleep 1

if [ ! -d "$WINEPREFIX" ]; then
    echo "==> making the Wine prefix $WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver -w
fi

installer="$WINEPREFIX/drive_c/Installer"
mkdir -p "$installer"
cp "$exe" "$installer/tq40rx_driver.exe"
printf '[EXE]\r\n1=C:\\windows\\notepad.exe\r\n' >"$installer/TQ40RX.ini"

echo "==> running $exe under Wine"
(cd "$installer" && exec wine 'C:\Installer\tq40rx_driver.exe') >/dev/null 2>&1 &
wine_pid=$!
sleep "$wait_seconds"
if ! kill -0 "$wine_pid" 2>/dev/null; then
    echo "wine-frontend: the program ended before its window could be taken" >&2
    exit 1
fi

xwd -root -silent -display "$display" | convert xwd:- "$out"
echo "==> screenshot saved: $out"
