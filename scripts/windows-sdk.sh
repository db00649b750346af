#!/usr/bin/env bash
# Builds from source, at the versions of the Linux build, the Windows x86_64 libraries the app,
# the backend and the client tool link: OpenSSL (libcrypto, libssl), Botan 2 (the tunnel's
# modules), Qt 6.4.2 (qtbase, qtshadertools, qtdeclarative), QtKeychain, QCoro, miniupnpc and
# libnatpmp (the host's port mapping by UPnP IGD and NAT-PMP).
# No binary comes from anywhere: sources are Debian's where its archive serves them, otherwise the
# upstream release of the same version, each pinned by SHA-256.
#
#   scripts/windows-sdk.sh [--sources DIR]
#   scripts/windows-sdk.sh --check   exit 0 when the SDK is complete, 1 when not; prints its folder
#
# VANTORELLE_WINDOWS_SDK      the SDK folder (default ~/.cache/vantorelle/windows-sdk-<versions>)
# VANTORELLE_WINDOWS_SOURCES  a folder of already-downloaded source archives (same as --sources)
#                             A GitHub tag's archive can be made from a clone of its repository:
#                             git archive --format=tar --prefix=qtkeychain-0.13.2/ v0.13.2 | gzip -n
#                             gives GitHub's qtkeychain-0.13.2.tar.gz, byte for byte.
# VANTORELLE_WINDOWS_JOBS     parallel compile jobs (default 2)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

qt_version=6.4.2
openssl_version=3.0.22
botan_version=2.19.3
qtkeychain_version=0.13.2
qcoro_version=0.8.0
miniupnpc_version=2.2.4
# Bookworm's libnatpmp source (20150609) is gone from Debian's pool; the next release, whose API is
# the same and whose CMake build knows Windows, is still there.
libnatpmp_version=20230423
# A component's recipe number is bumped when its build changes, so that a present SDK rebuilds
# that component (and only it).
declare -A recipe=([qcoro]=2 [libnatpmp]=1)

versions="qt${qt_version}-openssl${openssl_version}-botan${botan_version}-qtkeychain${qtkeychain_version}-qcoro${qcoro_version}"
sdk=${VANTORELLE_WINDOWS_SDK:-${XDG_CACHE_HOME:-$HOME/.cache}/vantorelle/windows-sdk-$versions}
given_sources=${VANTORELLE_WINDOWS_SOURCES:-}
jobs=${VANTORELLE_WINDOWS_JOBS:-2}
check_only=

while [[ $# -gt 0 ]]; do
    case $1 in
        --sources) given_sources=$2; shift 2 ;;
        --sources=*) given_sources=${1#*=}; shift ;;
        --check) check_only=1; shift ;;
        -h | --help) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "windows-sdk.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
if [[ -n $given_sources ]]; then
    [[ -d $given_sources ]] || { echo "windows-sdk.sh: no folder $given_sources" >&2; exit 2; }
    given_sources=$(cd "$given_sources" && pwd)
fi

# Each component: its version and the archives that hold its source, in order of preference:
# "file sha256 origin", origin being debian:<source package> or the upstream URL.
# GitHub's tag archives are what `git archive --prefix=<name>-<version>/ <tag> | gzip -cn` makes
# from a clone, so a clone can stand in for the download (see the README).
components=(openssl botan qtbase qtkeychain qtshadertools qtdeclarative qcoro miniupnpc libnatpmp)
declare -A version=(
    [openssl]=$openssl_version [botan]=$botan_version [qtbase]=$qt_version
    [qtshadertools]=$qt_version [qtdeclarative]=$qt_version
    [qtkeychain]=$qtkeychain_version [qcoro]=$qcoro_version [miniupnpc]=$miniupnpc_version [libnatpmp]=$libnatpmp_version
)
declare -A archives=(
    [openssl]="openssl_${openssl_version}.orig.tar.gz 67ebca7e50d17383028045486653492195b83db95f8558709701bb47b5c1ef81 debian:openssl
openssl-${openssl_version}.tar.gz 67ebca7e50d17383028045486653492195b83db95f8558709701bb47b5c1ef81 https://github.com/openssl/openssl/releases/download/openssl-${openssl_version}/openssl-${openssl_version}.tar.gz"
    [botan]="botan_${botan_version}+dfsg.orig.tar.xz a9005fe9965123f9613f5bc87d2a38b8cc33e8789cf8e82696dae8f07d1cb959 debian:botan
Botan-${botan_version}.tar.xz dae047f399c5a47f087db5d3d9d9e8f11ae4985d14c928d71da1aff801802d55 https://botan.randombit.net/releases/Botan-${botan_version}.tar.xz"
    [qtbase]="qt6-base_${qt_version}+dfsg.orig.tar.xz 4f14b89a9463a540fd84a6718b8519a2297119b454ef547721015a9e9019ae9e debian:qt6-base
qtbase-everywhere-src-${qt_version}.tar.xz a88bc6cedbb34878a49a622baa79cace78cfbad4f95fdbd3656ddb21c705525d https://download.qt.io/archive/qt/6.4/${qt_version}/submodules/qtbase-everywhere-src-${qt_version}.tar.xz"
    [qtshadertools]="qt6-shadertools_${qt_version}.orig.tar.xz fa65bff84d4e9c2cb4cbf6fb098207e0e23d863dbe675eb277034a29c226a217 debian:qt6-shadertools
qtshadertools-everywhere-src-${qt_version}.tar.xz fa65bff84d4e9c2cb4cbf6fb098207e0e23d863dbe675eb277034a29c226a217 https://download.qt.io/archive/qt/6.4/${qt_version}/submodules/qtshadertools-everywhere-src-${qt_version}.tar.xz"
    [qtdeclarative]="qtdeclarative-everywhere-src-${qt_version}.tar.xz a4bdd983de4e9cbca0f85b767dbdd8598711554e370a06da8f509ded4430f5bd https://download.qt.io/archive/qt/6.4/${qt_version}/submodules/qtdeclarative-everywhere-src-${qt_version}.tar.xz
qtdeclarative-${qt_version}.tar.gz dec3599b55f75cff044cc6384fa2f7e9505f8a48af1b4c185c2789e2dafabda6 https://github.com/qt/qtdeclarative/archive/refs/tags/v${qt_version}.tar.gz"
    [qtkeychain]="qtkeychain-${qtkeychain_version}.tar.gz 20beeb32de7c4eb0af9039b21e18370faf847ac8697ab3045906076afbc4caa5 https://github.com/frankosterfeld/qtkeychain/archive/refs/tags/v${qtkeychain_version}.tar.gz"
    [qcoro]="qcoro_${qcoro_version}.orig.tar.gz 28f90d817f42352084242f7a1ff090c5cff92359e4dbecea8f04d39ebcf630f8 debian:qcoro
qcoro-${qcoro_version}.tar.gz 28f90d817f42352084242f7a1ff090c5cff92359e4dbecea8f04d39ebcf630f8 https://github.com/danvratil/qcoro/archive/refs/tags/v${qcoro_version}.tar.gz"
    [miniupnpc]="miniupnpc_${miniupnpc_version}.orig.tar.gz 481a5e4aede64e9ef29895b218836c3608d973e77a35b4f228ab1f3629412c4b debian:miniupnpc"
    [libnatpmp]="libnatpmp_${libnatpmp_version}.orig.tar.gz 0684ed2c8406437e7519a1bd20ea83780db871b3a3a5d752311ba3e889dbfc70 http://deb.debian.org/debian/pool/main/libn/libnatpmp/libnatpmp_${libnatpmp_version}.orig.tar.gz"
)

done_dir=$sdk/.done
logs=$sdk/logs
downloads=$sdk/downloads
work=$sdk/.work
toolchain=$sdk/share/vantorelle/windows-toolchain.cmake

stamp_of() { printf '%s %s recipe %s\n' "$1" "${version[$1]}" "${recipe[$1]:-1}"; }
is_present() { [[ -f $done_dir/$1 && $(cat "$done_dir/$1") == "$(stamp_of "$1")" ]]; }

missing=()
for c in "${components[@]}"; do is_present "$c" || missing+=("$c"); done
if [[ -n $check_only ]]; then
    echo "$sdk"
    [[ ${#missing[@]} -eq 0 ]]
    exit
fi
if [[ ${#missing[@]} -eq 0 ]]; then
    echo "Windows SDK complete in $sdk: nothing to do."
    exit 0
fi

# --- build machine packages -------------------------------------------------------------
host_packages=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
    cmake ninja-build make perl python3 pkgconf curl xz-utils ca-certificates
    # Debian's own Qt of the same version serves as the host tools (moc, rcc, uic, qsb, qmlcachegen ...).
    qt6-base-dev qt6-base-dev-tools qt6-shadertools-dev qt6-declarative-dev qt6-declarative-dev-tools
)
"$here/deps.sh" "${host_packages[@]}"
host_qt=$(dpkg-query -W -f='${Version}' qt6-base-dev)
if [[ $host_qt != "$qt_version"* ]]; then
    echo "windows-sdk.sh: the host Qt is $host_qt; the cross build needs Qt $qt_version as its host tools." >&2
    exit 1
fi

mkdir -p "$done_dir" "$logs" "$downloads" "$work" "$(dirname "$toolchain")"
cp "$here/windows-toolchain.cmake" "$toolchain"
export VANTORELLE_WINDOWS_SDK=$sdk
cross=x86_64-w64-mingw32
launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# --- sources ------------------------------------------------------------------------------
# apt-get source against the machine's own archive, through a list of this script's own: the
# system's apt set-up stays untouched.
apt_dir=$work/apt
apt_opts=(-o "Dir::Etc::SourceParts=$apt_dir/sources.list.d" -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
apt_ready=
debian_uri() { # <source package> <file>: the archive's URI of that file, or nothing
    if [[ -z $apt_ready ]]; then
        mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
        local f
        for f in /etc/apt/sources.list.d/*.sources; do
            [[ -f $f ]] && sed -E 's/^Types:.*\<deb\>.*/Types: deb-src/' "$f" > "$apt_dir/sources.list.d/$(basename "$f")"
        done
        for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [[ -f $f ]] && sed -nE 's/^deb (.*)/deb-src \1/p' "$f" > "$apt_dir/sources.list.d/$(basename "$f").list"
        done
        apt-get "${apt_opts[@]}" update -qq > "$logs/apt-sources.log" 2>&1 || true
        apt_ready=1
    fi
    apt-get "${apt_opts[@]}" source --print-uris "$1" 2> /dev/null |
        awk -v f="$2" '$2 == f { gsub("\x27", "", $1); print $1 }' | head -n 1
}

sha_ok() { [[ $(sha256sum "$1" | cut -d' ' -f1) == "$2" ]]; }

# Sets source_file and source_note for component $1, or fails naming what it tried.
find_source() {
    local c=$1 file sum origin tried=() uri
    source_file=
    while read -r file sum origin; do
        if [[ -n $given_sources && -f $given_sources/$file ]]; then
            if ! sha_ok "$given_sources/$file" "$sum"; then
                echo "$c: $given_sources/$file does not have the SHA-256 $sum" >&2
                return 1
            fi
            source_file=$given_sources/$file source_note="$file from $given_sources"
            return 0
        fi
    done <<< "${archives[$c]}"
    while read -r file sum origin; do
        if [[ -f $downloads/$file ]] && sha_ok "$downloads/$file" "$sum"; then
            source_file=$downloads/$file source_note="$file, downloaded before"
            return 0
        fi
        rm -f "$downloads/$file.part"
        if [[ $origin == debian:* ]]; then
            uri=$(debian_uri "${origin#debian:}" "$file")
            [[ -n $uri ]] || { tried+=("Debian's archive (no $file in ${origin#debian:})"); continue; }
            origin=$uri note="Debian's archive"
        else
            note=$origin
        fi
        if curl -fsSL --retry 2 -o "$downloads/$file.part" "$origin" 2>> "$logs/downloads.log" &&
            sha_ok "$downloads/$file.part" "$sum"; then
            mv "$downloads/$file.part" "$downloads/$file"
            source_file=$downloads/$file source_note="$file from $note"
            return 0
        fi
        rm -f "$downloads/$file.part"
        tried+=("$origin")
    done <<< "${archives[$c]}"
    {
        echo "$c ${version[$c]}: no source archive with the pinned SHA-256 could be had. Tried:"
        printf '  %s\n' "${tried[@]}"
        echo "Put one of these in a folder and pass it with --sources DIR:"
        awk '{ print "  " $1 "  sha256 " $2 }' <<< "${archives[$c]}"
    } >&2
    return 1
}

unpack() { # <archive> <folder>: a fresh copy of the source, without its top folder
    rm -rf "$2"
    mkdir -p "$2"
    tar -xf "$1" -C "$2" --strip-components=1
}

# --- the components -------------------------------------------------------------------------
build_openssl() {
    local src=$work/openssl
    unpack "$source_file" "$src"
    cd "$src"
    # Shared: one libcrypto in the process for the programs and Qt's TLS plugin alike.
    ./Configure mingw64 shared --cross-compile-prefix=$cross- CC=gcc-posix \
        --prefix="$sdk" --libdir=lib no-tests no-engine no-module no-legacy
    # The configuration and module folders are compiled in. Give them OpenSSL's Windows defaults,
    # which only an administrator can write: the Unix-style ones would resolve on the current
    # drive, where any user may create the folder and place an openssl.cnf.
    sed -i -e 's|^OPENSSLDIR=.*|OPENSSLDIR=C:/Program Files/Common Files/SSL|' \
        -e 's|^ENGINESDIR=.*|ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3|' \
        -e 's|^MODULESDIR=.*|MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules|' Makefile
    make -j"$jobs" build_libs
    make install_dev install_runtime_libs
    # The static archives come along; without them nothing links a second libcrypto by mistake.
    rm -f "$sdk/lib/libcrypto.a" "$sdk/lib/libssl.a"
}

build_botan() {
    local src=$work/botan
    unpack "$source_file" "$src"
    cd "$src"
    # Only the tunnel's modules: SRP-6a over the RFC 5054 groups, SHA-256, HKDF, HMAC, the OS's RNG.
    python3 configure.py --os=mingw --cpu=x86_64 --cc=gcc --cc-bin=$cross-g++-posix \
        --ar-command=$cross-ar --prefix="$sdk" --minimized-build \
        --enable-modules=srp6,dl_group,sha2_32,hkdf,hmac,system_rng,bigint \
        --disable-shared-library --without-documentation --build-targets=static
    make -j"$jobs" libs
    make install
}

cmake_component() { # <source> <build> <cmake arguments...>
    local src=$1 build=$2
    shift 2
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$sdk" "${launcher[@]}" "$@"
    cmake --build "$build" --parallel "$jobs"
    cmake --install "$build"
}

qt_cross=(-DCMAKE_TOOLCHAIN_FILE="$sdk/lib/cmake/Qt6/qt.toolchain.cmake")

build_qtbase() {
    local src=$work/qtbase
    [[ -f $src/.unpacked ]] || { unpack "$source_file" "$src" && touch "$src/.unpacked"; }
    # Host tools from Debian's Qt of the same version. OpenGL off entirely (INPUT_opengl=no: the
    # feature switch alone leaves dynamic OpenGL on); rendering goes through Direct3D.
    # Debian's tarball lacks the Wintab headers, hence no tablet events. direct2d stays on: without
    # it 6.4.2's windows plugin does not link. Fonts come through DirectWrite, so no FreeType;
    # the programs show no JPEG.
    cmake_component "$src" "$work/qtbase-build" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_tabletevent=OFF \
        -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF -DFEATURE_dbus=OFF -DFEATURE_concurrent=OFF \
        -DFEATURE_zstd=OFF -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF \
        -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_png=OFF \
        -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF \
        -DFEATURE_freetype=OFF -DFEATURE_jpeg=OFF \
        -DINPUT_openssl=linked -DFEATURE_openssl=ON -DFEATURE_openssl_linked=ON -DFEATURE_schannel=ON \
        -DOPENSSL_ROOT_DIR="$sdk" -DOPENSSL_USE_STATIC_LIBS=OFF
}

build_qtshadertools() {
    local src=$work/qtshadertools
    [[ -f $src/.unpacked ]] || { unpack "$source_file" "$src" && touch "$src/.unpacked"; }
    cmake_component "$src" "$work/qtshadertools-build" "${qt_cross[@]}" \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
}

build_qtdeclarative() {
    local src=$work/qtdeclarative
    [[ -f $src/.unpacked ]] || { unpack "$source_file" "$src" && touch "$src/.unpacked"; }
    # Basic controls only (the app's own Material 3 builds on their templates); the other styles,
    # particles, the calendar, the XML list model and QML debugging are a third of the objects
    # and unused.
    local off=(qml_debug qml_profiler qml_preview qml_xmllistmodel quick_particles
        quicktemplates2_calendar quickcontrols2_fusion quickcontrols2_imagine
        quickcontrols2_material quickcontrols2_universal quickcontrols2_windows
        quickcontrols2_macos quickcontrols2_ios)
    local flags=() f
    for f in "${off[@]}"; do flags+=("-DFEATURE_$f=OFF"); done
    # In 6.4.2 the style switches keep no style out of the build: leave their folders out, and
    # with them the dialogs and the native style (which need those styles) and their test helpers.
    sed -i -E '/^\s*add_subdirectory\((fusion|imagine|material|universal|macos|ios|windows)\)\s*$/d' \
        "$src/src/quickcontrols2/CMakeLists.txt"
    sed -i -E '/^\s*add_subdirectory\((quickdialogs2|quicknativestyle|quickcontrolstestutils)\)\s*$/d' \
        "$src/src/CMakeLists.txt"
    cmake_component "$src" "$work/qtdeclarative-build" "${qt_cross[@]}" \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF "${flags[@]}"
}

build_qtkeychain() {
    local src=$work/qtkeychain
    unpack "$source_file" "$src"
    cmake_component "$src" "$work/qtkeychain-build" "${qt_cross[@]}" \
        -DBUILD_WITH_QT6=ON -DUSE_CREDENTIAL_STORE=ON -DBUILD_TRANSLATIONS=OFF \
        -DBUILD_TEST_APPLICATION=OFF -DBUILD_SHARED_LIBS=ON
}

# Static: its DLLs export the awaitable classes but not the operations nested in them, which
# every co_await on a timer or a network reply calls.
build_qcoro() {
    local src=$work/qcoro
    unpack "$source_file" "$src"
    rm -f "$sdk"/lib/libQCoro6*.dll.a "$sdk"/bin/libQCoro6*.dll
    cmake_component "$src" "$work/qcoro-build" "${qt_cross[@]}" \
        -DUSE_QT_VERSION=6 -DBUILD_TESTING=OFF -DQCORO_BUILD_EXAMPLES=OFF \
        -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QTWEBSOCKETS=OFF -DBUILD_SHARED_LIBS=OFF
}

# Static, as the tunnel library links it (MINIUPNP_STATICLIB); no tools, tests or samples.
build_miniupnpc() {
    local src=$work/miniupnpc
    unpack "$source_file" "$src"
    cmake_component "$src" "$work/miniupnpc-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DUPNPC_BUILD_STATIC=ON -DUPNPC_BUILD_SHARED=OFF -DUPNPC_BUILD_TESTS=OFF \
        -DUPNPC_BUILD_SAMPLE=OFF
}

# Static, as the tunnel library links it (NATPMP_STATICLIB). Its CMake project installs nothing and
# builds its tools too: only the library, and its two headers copied by hand.
build_libnatpmp() {
    local src=$work/libnatpmp
    unpack "$source_file" "$src"
    cmake -S "$src" -B "$work/libnatpmp-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" "${launcher[@]}"
    cmake --build "$work/libnatpmp-build" --parallel "$jobs" --target natpmp
    install -D -m 644 -t "$sdk/include" "$src/natpmp.h" "$src/natpmp_declspec.h"
    install -D -m 644 -t "$sdk/lib" "$work/libnatpmp-build/libnatpmp.a"
}

# --- driver ----------------------------------------------------------------------------------
# CPU seconds, user and system, of every finished child process so far: the second line of
# bash's `times`, which only this shell itself can report (not a subshell of it).
children_cpu() {
    times > "$work/times"
    awk 'NR == 2 {
        n = 0
        for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] }
        printf "%d", n
    }' "$work/times"
}
minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

echo "Windows SDK in $sdk (logs in $logs)"
[[ -n $given_sources ]] && echo "Source archives looked for first in $given_sources"
n=0
for c in "${components[@]}"; do
    n=$((n + 1))
    label="[$n/${#components[@]}] $c ${version[$c]}"
    if is_present "$c"; then
        echo "$label: present"
        continue
    fi
    log=$logs/$c.log
    find_source "$c" || exit 1
    printf '%s (%s): building ... ' "$label" "$source_note"
    start=$(date +%s)
    children_cpu > "$work/cpu.before"
    before=$(cat "$work/cpu.before")
    set +e
    (
        set -euxo pipefail
        cd "$work"
        "build_$c"
    ) > "$log" 2>&1
    rc=$?
    set -e
    elapsed=$(($(date +%s) - start))
    if [[ $rc -ne 0 ]]; then
        echo "failed after $(minutes $elapsed)"
        echo "--- last lines of $log:"
        tail -n 40 "$log"
        exit 1
    fi
    children_cpu > "$work/cpu.after"
    cpu=$(($(cat "$work/cpu.after") - before))
    echo "done in $(minutes $elapsed) (CPU $cpu s), log $log"
    stamp_of "$c" > "$done_dir/$c"
    rm -rf "${work:?}/$c" "${work:?}/$c-build"
done
echo "Windows SDK complete in $sdk."
