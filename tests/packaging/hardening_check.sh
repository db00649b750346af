#!/usr/bin/env bash
# Checks ELF executables for Debian's usual hardening, as hardening-check reports it: built as
# PIE, a read-only relocation table bound at start (GNU_RELRO with BIND_NOW), the stack
# protector (__stack_chk_fail) and fortified libc calls (some __*_chk). Exits 1 naming every
# file and property that is missing.
set -euo pipefail
[[ $# -gt 0 ]] || { echo "usage: $0 ELF..." >&2; exit 2; }
command -v readelf >/dev/null || { echo "readelf (binutils) is missing" >&2; exit 2; }
missing=0
for f in "$@"; do
    header=$(readelf -h "$f")
    dynamic=$(readelf -d "$f")
    segments=$(readelf -lW "$f")
    symbols=$(readelf --dyn-syms -W "$f")
    lack=()
    [[ $header == *"DYN ("* ]] || lack+=("PIE")
    [[ $segments == *GNU_RELRO* ]] || lack+=("RELRO")
    [[ $dynamic =~ BIND_NOW|FLAGS_1.*NOW ]] || lack+=("BIND_NOW")
    [[ $symbols == *__stack_chk_fail* ]] || lack+=("stack protector")
    grep -qE ' __[a-z_]+_chk(@|$)' <<<"$symbols" || lack+=("fortified calls")
    if [[ ${#lack[@]} -gt 0 ]]; then
        echo "$f lacks: ${lack[*]}" >&2
        missing=1
    else
        echo "$f: PIE, RELRO, BIND_NOW, stack protector, fortified calls"
    fi
done
exit $missing
