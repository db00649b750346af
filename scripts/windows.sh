#!/usr/bin/env bash
# Cross-builds vantorelle.exe, VantorelleBackend.exe and vantorelle-connect.exe for Windows x86_64
# against the SDK of scripts/windows-sdk.sh, gathers into one folder everything they load (Qt and
# MinGW DLLs, plugins, QML modules, Roboto), and makes a portable zip and a per-user installer.
#
#   scripts/windows.sh [--test-hooks]
#
# --test-hooks  a build with the test-only automation driver and the Wine suite's helpers, into
#               its own folder; it makes no zip and no installer (such a build is never shipped)
#
# VANTORELLE_WINDOWS_SDK    the SDK folder (default as scripts/windows-sdk.sh)
# VANTORELLE_WINDOWS_BUILD  the build folder (default build-windows, or build-windows-test)
# VANTORELLE_WINDOWS_JOBS   parallel compile jobs (default: the number of processors)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

hooks=OFF
while [[ $# -gt 0 ]]; do
    case $1 in
        --test-hooks) hooks=ON; shift ;;
        -h | --help) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "windows.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
if ! windows_sdk=$("$root/scripts/windows-sdk.sh" --check); then
    echo "windows.sh: no complete Windows SDK in $windows_sdk; build it first with scripts/windows-sdk.sh" >&2
    exit 1
fi
if [[ $hooks == ON ]]; then
    build=${VANTORELLE_WINDOWS_BUILD:-$root/build-windows-test}
else
    build=${VANTORELLE_WINDOWS_BUILD:-$root/build-windows}
fi
jobs=${VANTORELLE_WINDOWS_JOBS:-$(nproc)}
cross=x86_64-w64-mingw32

# The icon comes from the same drawing as Linux's; zip and NSIS pack the results.
"$root/scripts/deps.sh" librsvg2-bin icoutils zip nsis
started=$(date +%s)
step() { printf '%-28s %s\n' "$1" "$(($(date +%s) - started)) s"; }

mkdir -p "$build"
icon=$build/vantorelle.ico
if [[ ! -f $icon || $root/packaging/vantorelle.svg -nt $icon ]]; then
    pngs=()
    for size in 16 24 32 48 64 256; do
        rsvg-convert -w $size -h $size "$root/packaging/vantorelle.svg" -o "$build/icon-$size.png"
        pngs+=("$build/icon-$size.png")
    done
    icotool -c -o "$icon" "${pngs[@]}"
    rm -f "${pngs[@]}"
fi

launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$windows_sdk/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DVANTORELLE_TEST_HOOKS=$hooks -DBUILD_TESTING=OFF "${launcher[@]}" \
    -DVANTORELLE_WINDOWS_ICON="$icon" \
    -DVANTORELLE_ROBOTO_DIR=/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF > "$build/configure.log"
cmake --build "$build" --parallel "$jobs"
step "built"

# --- the folder: what cmake installs, then everything the programs load -------------------
dist=$build/dist/Vantorelle
rm -rf "$build/dist" "$build/stage"
if [[ $hooks == ON ]]; then
    # The install rules refuse a build with the automation driver: take its programs directly.
    mkdir -p "$dist"
    cp "$build"/bin/*.exe "$dist/"
    mkdir -p "$dist/fonts"
    cp /usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-{Regular,Medium,Bold}.ttf "$dist/fonts/"
else
    cmake --install "$build" --prefix "$build/stage" > /dev/null
    mkdir -p "$(dirname "$dist")"
    mv "$build/stage/bin" "$dist"
    rm -rf "$build/stage"
fi
mkdir -p "$dist/licenses"
cp /usr/share/common-licenses/Apache-2.0 "$dist/licenses/Roboto-LICENSE.txt"

sdk_qml=$windows_sdk/qml
sdk_plugins=$windows_sdk/plugins
gcc_runtime=$(dirname "$($cross-g++-posix -print-file-name=libstdc++-6.dll)")
pthread_runtime=$(dirname "$($cross-gcc-posix -print-file-name=libwinpthread-1.dll)")
dll_dirs=("$windows_sdk/bin" "$windows_sdk/lib" "$gcc_runtime" "$pthread_runtime")

# Plugins Qt loads by name: the platform, the TLS backends (Schannel first, OpenSSL's beside it),
# the widgets style of the tray menu, and Qt Quick's QML modules the app imports.
mkdir -p "$dist/plugins"
for p in platforms/qwindows.dll tls/qschannelbackend.dll tls/qopensslbackend.dll \
    tls/qcertonlybackend.dll styles/qwindowsvistastyle.dll; do
    [[ -f $sdk_plugins/$p ]] || continue
    mkdir -p "$dist/plugins/$(dirname "$p")"
    cp "$sdk_plugins/$p" "$dist/plugins/$p"
done
mkdir -p "$dist/qml"
for m in QtQml QtQuick/Controls/Basic QtQuick/Controls/impl QtQuick/Templates QtQuick/Layouts \
    QtQuick/Window; do
    [[ -d $sdk_qml/$m ]] || continue
    mkdir -p "$dist/qml/$m"
    # Only the module's own files, not the modules nested in its folder.
    find "$sdk_qml/$m" -maxdepth 1 -type f ! -name '*.debug' -exec cp {} "$dist/qml/$m/" \;
done
# QtQuick's and QtQml's own folders hold more nested modules (WorkerScript, Models) that load.
for m in QtQuick QtQml/WorkerScript QtQml/Models QtQuick/Controls; do
    [[ -d $sdk_qml/$m ]] || continue
    mkdir -p "$dist/qml/$m"
    find "$sdk_qml/$m" -maxdepth 1 -type f ! -name '*.debug' -exec cp {} "$dist/qml/$m/" \;
done
cat > "$dist/qt.conf" << 'EOF'
[Paths]
Prefix = .
Plugins = plugins
QmlImports = qml
EOF

# Every DLL that a program, plugin or QML module names, and the ones those name, found in the
# SDK or MinGW's runtime; the rest are Windows' own.
declare -A seen=()
queue=()
while IFS= read -r -d '' f; do queue+=("$f"); done < <(find "$dist" -name '*.exe' -print0 -o -name '*.dll' -print0)
while [[ ${#queue[@]} -gt 0 ]]; do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r dll; do
        key=${dll,,}
        [[ -n ${seen[$key]:-} ]] && continue
        seen[$key]=1
        [[ -f $dist/$dll ]] && continue
        for d in "${dll_dirs[@]}"; do
            if [[ -f $d/$dll ]]; then
                cp "$d/$dll" "$dist/$dll"
                queue+=("$dist/$dll")
                break
            fi
        done
    done < <($cross-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p')
done
find "$dist" \( -name '*.exe' -o -name '*.dll' \) -exec $cross-strip --strip-unneeded {} +
step "folder $(du -sm "$dist" | cut -f1) MB"

[[ $hooks == ON ]] && { echo "Windows test build in $dist"; exit 0; }

# --- the zip and the installer ----------------------------------------------------------------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip_file=$build/Vantorelle-$version-windows-x64.zip
setup_file=$build/Vantorelle-$version-windows-x64-setup.exe
rm -f "$zip_file" "$setup_file"
(cd "$build/dist" && zip -qr9 "$zip_file" Vantorelle)
step "zip $(du -m "$zip_file" | cut -f1) MB"
# The installer's file lists, so that the uninstaller removes exactly what was installed.
lists=$build/nsis
mkdir -p "$lists"
(
    cd "$dist"
    find . -type d | sort | while read -r d; do
        d=${d#.}
        printf 'SetOutPath "$INSTDIR%s"\n' "${d//\//\\}"
        find ".$d" -maxdepth 1 -type f | sort | while read -r f; do
            printf 'File "%s"\n' "$dist/${f#./}"
        done
    done
) > "$lists/files.nsh"
(
    cd "$dist"
    find . -type f | sort | while read -r f; do
        f=${f#./}
        printf 'Delete "$INSTDIR\\%s"\n' "${f//\//\\}"
    done
    find . -mindepth 1 -type d | sort -r | while read -r d; do
        d=${d#./}
        printf 'RMDir "$INSTDIR\\%s"\n' "${d//\//\\}"
    done
) > "$lists/unfiles.nsh"
makensis -V2 -DVERSION="$version" -DLISTS_DIR="$lists" -DICON="$icon" -DOUTFILE="$setup_file" \
    "$root/packaging/windows/installer.nsi"
step "installer $(du -m "$setup_file" | cut -f1) MB"
echo "Windows programs in $dist"
echo "Portable zip: $zip_file"
echo "Installer:    $setup_file"
