#!/usr/bin/env bash
# Kelvra set-up for a Debian 12 machine, run as root.
#
# Installs every package the project needs, generates the Japanese locale and builds the
# third-party libraries (libpng, libjpeg-turbo, libogg, libvorbis, libtheora) for both
# Windows targets into a cached prefix outside the build folders.  Each step checks whether it
# is already done, so a second run costs seconds.  It changes nothing it does not need:
# the only system file it edits is the apt sources file, to enable source packages, and only
# when the third-party sources are not downloaded yet.
#
#   KELVRA_CACHE   where the third-party prefix, sources and Wine prefix live
#                  (default /var/cache/kelvra)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
# shellcheck source=tools/common.sh
. "$here/common.sh"

say() { printf 'setup: %s\n' "$*"; }

if [ "$(id -u)" != 0 ]; then
  say "must run as root (it installs packages)"; exit 1
fi

# ---------------------------------------------------------------- packages
# wine64 only, never wine32: /usr/bin/wine would prefer a 32-bit Wine, which cannot run here.
# wine64 and libwine are installed without their recommends (which pull wine32) and the
# recommends that matter for Direct3D, fonts and sound are named instead.
packages=(
  ca-certificates git cmake make g++ pkg-config dpkg-dev xz-utils bzip2 file
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix mingw-w64-i686-dev
  libz-mingw-w64-dev googletest
  wine64 libwine libgl1 libgl1-mesa-dri libosmesa6 libvulkan1 libxcomposite1 libxcursor1
  libxfixes3 libxi6 libxinerama1 libxrandr2 libxrender1 libxxf86vm1 libgnutls30 libdbus-1-3
  fonts-wine fonts-liberation libasound2-plugins
  xvfb x11-apps x11-utils xdotool imagemagick
  sox libsox-fmt-mp3 pulseaudio pulseaudio-utils
  locales fonts-ipafont-gothic
  clang libclang-rt-14-dev llvm zlib1g-dev libpng-dev libjpeg62-turbo-dev libogg-dev
  libvorbis-dev libtheora-dev
)

missing=()
for p in "${packages[@]}"; do
  st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$st" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${#missing[@]} package(s): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  say "packages: all present"
fi
if dpkg-query -W -f='${Status}' wine32 2>/dev/null | grep -q 'install ok'; then
  say "warning: wine32 is installed; Kelvra calls /usr/lib/wine/wine64 directly and ignores it"
fi

# ---------------------------------------------------------------- Japanese locale
if ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$'; then
  say "generating the ja_JP.UTF-8 locale"
  localedef -i ja_JP -f UTF-8 ja_JP.UTF-8
else
  say "locale ja_JP.UTF-8: present"
fi

# ---------------------------------------------------------------- third-party sources
src="$KELVRA_CACHE/src"
mkdir -p "$src"
srcpkgs=(libpng1.6 libjpeg-turbo libogg libvorbis libtheora)
need_src=0
for p in "${srcpkgs[@]}"; do
  ls "$src/${p}_"*.orig.tar.* >/dev/null 2>&1 || need_src=1
done
if [ $need_src = 1 ]; then
  list=/etc/apt/sources.list.d/debian.sources
  if [ -f "$list" ] && ! grep -q '^Types:.*deb-src' "$list"; then
    say "enabling source packages in $list (Types: deb -> Types: deb deb-src)"
    sed -i 's/^Types: deb$/Types: deb deb-src/' "$list"
  elif [ ! -f "$list" ] && [ -f /etc/apt/sources.list ] && ! grep -q '^deb-src ' /etc/apt/sources.list; then
    # Older one-line format (a debootstrap root): a deb-src line beside each deb line.
    say "enabling source packages in /etc/apt/sources.list (a deb-src line for each deb line)"
    sed -i 's/^deb \(.*\)$/deb \1\ndeb-src \1/' /etc/apt/sources.list
  fi
  apt-get update -qq
  say "downloading third-party sources into $src"
  # The newest .dsc can be missing while the upstream tarball downloads; only the tarball is used.
  (cd "$src" && for p in "${srcpkgs[@]}"; do
     ls "${p}_"*.orig.tar.* >/dev/null 2>&1 && continue
     apt-get source --download-only -qq "$p" >/dev/null 2>&1 || true
     ls "${p}_"*.orig.tar.* >/dev/null 2>&1 || { echo "setup: could not download the source of $p" >&2; exit 1; }
   done)
else
  say "third-party sources: present"
fi

# ---------------------------------------------------------------- third-party builds
unpack() { # package -> prints the unpacked folder
  local p=$1 tarball dir
  tarball=$(ls "$src/${p}_"*.orig.tar.* | sort | tail -n 1)
  dir="$KELVRA_CACHE/work/$(basename "$tarball" | sed 's/\.orig\.tar\..*//')"
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir"
    tar -xf "$tarball" -C "$dir" --strip-components=1
  fi
  echo "$dir"
}

build_cmake_lib() { # target package extra-args...
  local target=$1 p=$2; shift 2
  local prefix="$KELVRA_CACHE/$target" dir bdir
  dir=$(unpack "$p")
  bdir="$KELVRA_CACHE/work/build-$target-$p"
  rm -rf "$bdir"
  cmake -S "$dir" -B "$bdir" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$target.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$bdir.log" 2>&1 \
    && cmake --build "$bdir" -j "$(nproc)" >>"$bdir.log" 2>&1 \
    && cmake --install "$bdir" >>"$bdir.log" 2>&1 \
    || { echo "setup: building $p for $target failed; see $bdir.log" >&2; tail -n 30 "$bdir.log" >&2; exit 1; }
  rm -rf "$bdir"
}

build_theora() { # target
  local target=$1 prefix="$KELVRA_CACHE/$1" dir bdir host
  host=$(mingw_triple "$target")
  dir=$(unpack libtheora)
  bdir="$KELVRA_CACHE/work/build-$target-libtheora"
  rm -rf "$bdir"; mkdir -p "$bdir"
  # The doc folder does not build with these tools; only lib and include are made and installed.
  (cd "$bdir" && "$dir/configure" --host="$host" --prefix="$prefix" --disable-shared \
      --disable-examples --disable-encode --disable-oggtest --disable-vorbistest \
      --disable-sdltest --disable-spec --with-ogg="$prefix" \
      CC="$host-gcc-posix" CFLAGS="-O2" \
      OGG_CFLAGS="-I$prefix/include" OGG_LIBS="-L$prefix/lib -logg" \
      PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" \
    && make -C lib -j "$(nproc)" && make -C lib install && make -C include install) \
    >"$bdir.log" 2>&1 \
    || { echo "setup: building libtheora for $target failed; see $bdir.log" >&2; tail -n 30 "$bdir.log" >&2; exit 1; }
  rm -rf "$bdir"
}

for target in x86_64 i686; do
  prefix="$KELVRA_CACHE/$target"
  stamp="$prefix/.built-v1"
  if [ -f "$stamp" ]; then
    say "third-party libraries for $target: present in $prefix"
    continue
  fi
  say "building the third-party libraries for $target into $prefix"
  mkdir -p "$prefix"
  build_cmake_lib "$target" libpng1.6 -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DPNG_BUILD_ZLIB=OFF
  build_cmake_lib "$target" libjpeg-turbo -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
  build_cmake_lib "$target" libogg -DBUILD_SHARED_LIBS=OFF -DINSTALL_DOCS=OFF
  build_cmake_lib "$target" libvorbis -DBUILD_SHARED_LIBS=OFF
  build_theora "$target"
  touch "$stamp"
done

# PngSuite (real PNG test data) comes with libpng's source.
if [ ! -d "$KELVRA_CACHE/pngsuite" ]; then
  d=$(unpack libpng1.6)
  if [ -d "$d/contrib/pngsuite" ]; then
    cp -r "$d/contrib/pngsuite" "$KELVRA_CACHE/pngsuite"
  fi
fi

say "done"
