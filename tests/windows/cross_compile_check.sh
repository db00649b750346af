#!/usr/bin/env bash
# cross_compile_check.sh SOURCE_DIR INCLUDES_FILE
# Every source with Windows-only code (a *_win.cpp, or a file with a Q_OS_WIN or _WIN32
# branch) goes through MinGW-w64's g++ for x86_64 Windows with -fsyntax-only: Q_OS_WIN is then
# defined, the Win32 API comes from MinGW's headers and Qt's API from the headers in
# INCLUDES_FILE. Warnings count as failures, as in the real builds.
set -uo pipefail
root=$1
includes_file=$2

cxx=
for c in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++; do
    if command -v "$c" >/dev/null; then
        cxx=$c
        break
    fi
done
if [[ -z $cxx ]]; then
    echo "SKIP: no MinGW-w64 compiler (Debian package g++-mingw-w64-x86-64)"
    exit 77
fi

# Qt's include folders, without the host's system folders (MinGW brings its own C library)
# and without the Linux mkspec.
includes=()
while IFS= read -r dir; do
    dir=${dir%/}
    [[ -z $dir || $dir == /usr/include || $dir == /usr/include/x86_64-linux-gnu ]] && continue
    [[ $dir == */mkspecs/* ]] && continue
    includes+=(-isystem "$dir")
done < <(tr ';' '\n' <"$includes_file" | sort -u)

project=(-I"$root")
for d in app app/shell app/process app/api app/api/models app/screens app/platform/desktop \
    app/platform/processes app/platform/stores app/platform/runtime app/material \
    backend tunnel connect common; do
    [[ -d $root/$d ]] && project+=(-I"$root/$d")
done

cd "$root" || exit 1
mapfile -t sources < <(
    {
        find app backend connect tunnel common -name '*_win.cpp' 2>/dev/null
        grep -rlE --include='*.cpp' 'Q_OS_WIN|_WIN32' app backend connect tunnel common 2>/dev/null
    } | sort -u)
if [[ ${#sources[@]} -eq 0 ]]; then
    echo "no Windows-only sources found under $root" >&2
    exit 1
fi

# The definitions Qt's CMake set-up gives every MinGW target.
defines=(-DUNICODE -D_UNICODE -DWIN32 -DWIN64 -D_WIN64 -DMINGW_HAS_SECURE_API=1
    -DQT_CORE_LIB -DQT_GUI_LIB -DQT_NETWORK_LIB -DQT_QML_LIB -DQT_QUICK_LIB -DQT_WIDGETS_LIB)

# Two at a time; each file's verdict and messages land in a file of their own.
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
check() { # index source
    if "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror "${defines[@]}" "${project[@]}" \
        "${includes[@]}" "$2" >"$results/$1.out" 2>&1; then
        echo ok >"$results/$1.verdict"
    else
        echo FAIL >"$results/$1.verdict"
    fi
}
for i in "${!sources[@]}"; do
    check "$i" "${sources[$i]}" &
    if (( (i + 1) % 2 == 0 )); then
        wait
    fi
done
wait

failed=0
for i in "${!sources[@]}"; do
    verdict=$(cat "$results/$i.verdict" 2>/dev/null || echo FAIL)
    printf '%-4s %s\n' "$verdict" "${sources[$i]}"
    if [[ $verdict != ok ]]; then
        cat "$results/$i.out"
        failed=1
    fi
done
echo "${#sources[@]} Windows sources checked with $cxx"
exit $failed
