#!/usr/bin/env bash
# Checks a Windows image against what it is allowed to be: its machine, its subsystem, the
# DLLs it imports (each must be in the allowed set; not every one need be used) and that it
# has an entry point in a code section.
#
#   tools/pe-check.sh --machine x86-64 --subsystem native --allow ntoskrnl.exe,hal.dll,usbd.sys image.sys
#   tools/pe-check.sh --machine i386 --subsystem windows --allow kernel32.dll,user32.dll image.exe
#
# Options:
#   --machine x86-64|i386         the image's machine
#   --subsystem native|windows|console
#                                 native for drivers, windows (GUI) for programs
#   --allow a.dll,b.sys,...       the DLLs the image may import (case is ignored)
#   --require-resources           the image must carry a resource section (.rsrc)
#   --require-resource T/N/L,...  the image's resource directory must hold each entry: type,
#                                 name and language as decimal numbers (24/1/1033: the manifest)
#   --forbid-import NAME,...      the image must not import these routines (from any DLL)
#   --require-ordinal DLL:N,...   the image must import ordinal N of DLL by ordinal (not by name)
#   --require-text TEXT           the image's bytes must hold TEXT (a setting of its manifest);
#                                 may be given more than once
#   --objdump PATH                the objdump to use (default: the mingw-w64 one for the machine)
# Exits 0 when the image passes, 1 when it does not, 2 on a usage error.

set -u

usage() {
    sed -n '2,/^# Exits/s/^# \{0,1\}//p' "$0" >&2
    exit 2
}

machine="" subsystem="" allow="" objdump="${OBJDUMP:-}" require_resources=0 image=""
required_entries="" forbidden_imports="" required_ordinals="" required_texts=()
while [ $# -gt 0 ]; do
    case "$1" in
        --machine) machine="${2:-}"; shift 2 || usage ;;
        --subsystem) subsystem="${2:-}"; shift 2 || usage ;;
        --allow) allow="${2:-}"; shift 2 || usage ;;
        --objdump) objdump="${2:-}"; shift 2 || usage ;;
        --require-resources) require_resources=1; shift ;;
        --require-resource) required_entries="${2:-}"; shift 2 || usage ;;
        --forbid-import) forbidden_imports="${2:-}"; shift 2 || usage ;;
        --require-ordinal) required_ordinals="${2:-}"; shift 2 || usage ;;
        --require-text) required_texts+=("${2:-}"); shift 2 || usage ;;
        -h|--help) usage ;;
        -*) echo "pe-check: unknown option $1" >&2; usage ;;
        *) [ -z "$image" ] || usage; image="$1"; shift ;;
    esac
done
if [ -z "$machine" ] || [ -z "$subsystem" ] || [ -z "$image" ]; then
    usage
fi

case "$machine" in
    x86-64|x86_64|amd64) machine=x86-64 want_format=pei-x86-64 triple=x86_64-w64-mingw32 ;;
    i386|i686|x86) machine=i386 want_format=pei-i386 triple=i686-w64-mingw32 ;;
    *) echo "pe-check: unknown machine '$machine' (x86-64 or i386)" >&2; exit 2 ;;
esac
case "$subsystem" in
    native) want_subsystem=1 ;;
    windows|gui) subsystem=windows want_subsystem=2 ;;
    console|cui) subsystem=console want_subsystem=3 ;;
    *) echo "pe-check: unknown subsystem '$subsystem' (native, windows or console)" >&2; exit 2 ;;
esac

if [ -z "$objdump" ]; then
    if command -v "$triple-objdump" >/dev/null 2>&1; then
        objdump="$triple-objdump"
    else
        objdump=objdump
    fi
fi
command -v "$objdump" >/dev/null 2>&1 || {
    echo "pe-check: $objdump not found: install the Debian package mingw-w64" >&2
    exit 2
}

name=$(basename "$image")
if [ ! -f "$image" ]; then
    echo "pe-check: $image: no such image (was it built?)" >&2
    exit 1
fi
# An image of another machine may be unreadable to the machine's objdump: then read it with
# any objdump that can, so that the report names the machine it has.
read_ok=0
for tool in "$objdump" x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump objdump; do
    command -v "$tool" >/dev/null 2>&1 || continue
    if private=$("$tool" -p "$image" 2>&1); then
        objdump=$tool read_ok=1
        break
    fi
done
if [ "$read_ok" -ne 1 ]; then
    echo "pe-check: $name: not a PE image that objdump can read:" >&2
    echo "$private" | head -3 >&2
    exit 1
fi
headers=$("$objdump" -h "$image" 2>/dev/null)

failures=()
fail() { failures+=("$1"); }

# Machine: objdump names the format after the COFF header's machine field.
format=$(printf '%s\n' "$private" | sed -n 's/.*file format \([^ ]*\).*/\1/p' | head -1)
[ "$format" = "$want_format" ] || fail "machine: the image is ${format:-unknown}, expected $want_format ($machine)"

# Subsystem.
read -r subsystem_value subsystem_text < <(printf '%s\n' "$private" |
    awk '$1 == "Subsystem" { v = $2; $1 = ""; $2 = ""; sub(/^ +/, ""); print v, $0; exit }')
if [ -z "${subsystem_value:-}" ]; then
    fail "subsystem: no Subsystem field in the optional header"
elif [ $((16#$subsystem_value)) -ne "$want_subsystem" ]; then
    fail "subsystem: the image is $((16#$subsystem_value)) $subsystem_text, expected $want_subsystem ($subsystem)"
fi

# Entry point: set, and inside a code section.
entry_rva=$(printf '%s\n' "$private" | awk '$1 == "AddressOfEntryPoint" { print $2; exit }')
image_base=$(printf '%s\n' "$private" | awk '$1 == "ImageBase" { print $2; exit }')
if [ -z "$entry_rva" ] || [ $((16#$entry_rva)) -eq 0 ]; then
    fail "entry point: AddressOfEntryPoint is not set"
else
    entry=$((16#$image_base + 16#$entry_rva))
    entry_section=""
    section="" size=0 vma=0
    while read -r index rest; do
        if [[ "$index" =~ ^[0-9]+$ ]]; then
            read -r section size vma _ <<<"$rest"
        elif [ -n "$section" ] && [[ "$index $rest" == *CODE* ]] &&
            [ "$entry" -ge $((16#$vma)) ] && [ "$entry" -lt $((16#$vma + 16#$size)) ]; then
            entry_section=$section
            break
        else
            section=""
        fi
    done <<<"$headers"
    [ -n "$entry_section" ] || fail "entry point: RVA 0x$entry_rva is not inside a code section"
fi

# Imports: every DLL named in the import table must be allowed.
allowed=$(printf '%s\n' "$allow" | tr ',' '\n' | sed '/^$/d' | tr '[:upper:]' '[:lower:]')
imports=$(printf '%s\n' "$private" | sed -n 's/^[[:space:]]*DLL Name: *//p' | tr -d '\r')
for dll in $imports; do
    lower=$(printf '%s' "$dll" | tr '[:upper:]' '[:lower:]')
    printf '%s\n' "$allowed" | grep -qxF "$lower" ||
        fail "imports: $dll is not allowed (allowed: ${allow:-none})"
done

# Routines the image must find at run time instead of importing them.
if [ -n "$forbidden_imports" ]; then
    imported=$(printf '%s\n' "$private" | awk '
        /DLL Name:/ { in_dll = 1; next }
        in_dll && NF == 0 { in_dll = 0 }
        in_dll && $1 ~ /^[0-9a-fA-F]+$/ && $2 ~ /^[0-9]+$/ { print $3 }')
    for routine in $(printf '%s\n' "$forbidden_imports" | tr ',' ' '); do
        printf '%s\n' "$imported" | grep -qxF "$routine" && fail "imports: $routine is imported, it must be looked up at run time"
    done
fi

# Routines the image must import by ordinal: objdump lists them under their DLL with the ordinal
# and no name.
if [ -n "$required_ordinals" ]; then
    by_ordinal=$(printf '%s\n' "$private" | awk '
        /DLL Name:/ { dll = tolower($3); in_dll = 1; next }
        in_dll && NF == 0 { in_dll = 0 }
        in_dll && $1 ~ /^[0-9a-fA-F]+$/ && $2 ~ /^[0-9]+$/ && $3 == "<none>" { print dll ":" $2 }')
    for wanted in $(printf '%s\n' "$required_ordinals" | tr ',' ' ' | tr '[:upper:]' '[:lower:]'); do
        printf '%s\n' "$by_ordinal" | grep -qxF "$wanted" ||
            fail "imports: ordinal ${wanted#*:} of ${wanted%%:*} is not imported by ordinal"
    done
fi

# Delay-loaded imports are not listed by objdump, so an image may not have any.
delay_size=$(printf '%s\n' "$private" | awk '$1 == "Entry" && $2 == "d" { print $4; exit }')
if [ -n "$delay_size" ] && [ $((16#$delay_size)) -ne 0 ]; then
    fail "imports: the image has delay-loaded imports, which this check cannot vet"
fi

# A driver's checksum is checked by the loader; the linker must have set it.
if [ "$want_subsystem" -eq 1 ]; then
    checksum=$(printf '%s\n' "$private" | awk '$1 == "CheckSum" { print $2; exit }')
    if [ -z "$checksum" ] || [ $((16#$checksum)) -eq 0 ]; then
        fail "checksum: CheckSum is not set"
    fi
fi

if [ "$require_resources" -eq 1 ]; then
    rsrc_size=$(printf '%s\n' "$private" | awk '$1 == "Entry" && $2 == "2" { print $4; exit }')
    if [ -z "$rsrc_size" ] || [ $((16#$rsrc_size)) -eq 0 ] ||
        ! printf '%s\n' "$headers" | awk '$2 == ".rsrc" { found = 1 } END { exit !found }'; then
        fail "resources: the image has no resource section (.rsrc)"
    fi
fi

# Resource entries: objdump lists the directory's type, name and language levels with growing
# indentation; each leaf's path is type/name/language.
if [ -n "$required_entries" ]; then
    entries=""
    entry_type="" entry_name=""
    while read -r level id; do
        id=$((16#$id))
        case "$level" in
            3) entry_type=$id ;;
            5) entry_name=$id ;;
            7) entries+="$entry_type/$entry_name/$id"$'\n' ;;
        esac
    done < <(printf '%s\n' "$private" | awk '
        /The .rsrc Resource Directory section:/ { on = 1; next }
        on && /Entry: ID: 0x/ {
            line = $0; sub(/^[0-9a-fA-F]+/, "", line)
            indent = match(line, /[^ ]/) - 1
            id = $0; sub(/.*Entry: ID: 0x/, "", id); sub(/,.*/, "", id)
            print indent, id
        }')
    for entry in $(printf '%s\n' "$required_entries" | tr ',' ' '); do
        printf '%s' "$entries" | grep -qxF "$entry" || fail "resources: no resource $entry (type/name/language)"
    done
fi

for text in "${required_texts[@]+"${required_texts[@]}"}"; do
    grep -aqF -- "$text" "$image" || fail "resources: the image does not hold the text $text"
done

if [ ${#failures[@]} -ne 0 ]; then
    echo "pe-check: $name FAILED:" >&2
    for failure in "${failures[@]}"; do
        echo "  $failure" >&2
    done
    exit 1
fi
echo "pe-check: $name ok: $format, subsystem $((16#$subsystem_value)) $subsystem_text," \
    "entry $(printf '0x%x' $((16#$entry_rva))) in $entry_section, imports: $(printf '%s\n' "${imports:-none}" | paste -sd ' ')"
