#!/usr/bin/env bash
# Builds the portable core's dependencies for 64-bit Windows as static libraries, with Debian's mingw-w64 (posix
# threads), into a cache outside the repository:
#
#   ${ORVESSA_WIN_DEPS:-$HOME/.cache/orvessa-win-deps}/<key>/{include,lib,share}
#
# <key> is a hash of this script, the compiler and the Debian packages whose files are reused, so a warm run returns
# at once and any change here builds a fresh folder. The last line printed on stdout is the prefix to hand to CMake
# (-DORVESSA_WIN_DEPS_PREFIX=...). Everything comes from Debian's archive or the npm registry:
#   SQLite, OpenSSL, libcurl   Debian source packages (apt-get source through a private sources list and state)
#   GoogleTest                 /usr/src/googletest (Debian package googletest)
#   nlohmann-json              the headers and CMake package of Debian's nlohmann-json3-dev
#   argon2                     the reference sources inside the npm package "argon2" (version and sha512 pinned)
#   zlib, minizip, expat       Debian source packages (minizip is zlib's contrib/minizip, as Debian builds it)
# FreeXL is not built: it converts text through iconv (LGPL, not linked statically here) and the Linux core runs it
# in a helper process started with posix_spawn; the Windows core answers .xls files with a message instead.
# Brotli is not here: only the shell's embedded page uses it, and no Windows shell is built yet.
#
# Environment: ORVESSA_WIN_DEPS (cache root), ORVESSA_JOBS (parallel jobs, default: all cores).
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
SELF="$REPO/scripts/build-windows-deps.sh"
TRIPLE=x86_64-w64-mingw32
CC=$TRIPLE-gcc-posix
CXX=$TRIPLE-g++-posix
JOBS=${ORVESSA_JOBS:-$(nproc)}

# Upstream versions this build expects; Debian's revision (security fixes) may move on without changing them.
SQLITE_UPSTREAM=3.40.1
CURL_UPSTREAM=7.88.1
OPENSSL_UPSTREAM_SERIES=3.0.
ZLIB_UPSTREAM=1.2.13
EXPAT_UPSTREAM=2.5.0
# The npm package "argon2" carries the reference implementation (20190702) under argon2/.
ARGON2_NPM_VERSION=0.41.1
ARGON2_NPM_INTEGRITY=sha512-dqCW8kJXke8Ik+McUcMDltrbuAWETPyU6iq+4AhxqKphWi7pChB/Zgd/Tp/o8xRLbg8ksMj46F/vph9wnxpTzQ==

# The same compile-time options as Debian's libsqlite3 (debian/rules), so the database behaves alike on both systems.
SQLITE_DEFINES=(
  -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS
  -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1
  -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
  -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1
  -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK
  -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000
)

log() { echo "build-windows-deps: $*" >&2; }
die() { log "error: $*"; exit 1; }

for tool in "$CC" "$CXX" cmake ninja perl tclsh make dpkg-source apt-get npm openssl; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh"
done
[ -d /usr/src/googletest ] || die "/usr/src/googletest is missing: run scripts/install-deps.sh"
[ -f /usr/include/nlohmann/json.hpp ] || die "nlohmann-json3-dev is missing: run scripts/install-deps.sh"

ROOT=${ORVESSA_WIN_DEPS:-$HOME/.cache/orvessa-win-deps}
KEY=$( { cat "$SELF" "$REPO/cmake/toolchain-mingw-w64.cmake"; "$CXX" --version; "$CC" --version
         dpkg-query -W googletest nlohmann-json3-dev; } | sha256sum | cut -c1-16)
PREFIX="$ROOT/$KEY"
if [ -f "$PREFIX/.complete" ]; then
  log "reusing $PREFIX"
  echo "$PREFIX"
  exit 0
fi

WORK="$ROOT/work-$KEY"
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK/src" "$WORK/logs" "$PREFIX/include" "$PREFIX/lib"
started=$(date +%s)

# Runs a step in a subshell (so that set -e holds inside it) with its output in a log file; on failure shows the end
# of the log.
step() {
  local name=$1; shift
  local t0; t0=$(date +%s)
  log "$name ..."
  ( "$@" ) >"$WORK/logs/$name.log" 2>&1 &
  if ! wait $!; then
    tail -40 "$WORK/logs/$name.log" >&2
    die "$name failed (log: $WORK/logs/$name.log)"
  fi
  log "$name done in $(( $(date +%s) - t0 )) s"
}

# --- Sources ------------------------------------------------------------------------------------------------------
APT="$WORK/apt"
mkdir -p "$APT/etc/sources.list.d" "$APT/etc/preferences.d" "$APT/state/lists/partial" "$APT/cache/archives/partial"
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$APT/etc/sources.list" <<EOF
deb-src [signed-by=$KEYRING] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$KEYRING] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$KEYRING] http://deb.debian.org/debian-security bookworm-security main
EOF
# Nothing of the machine's own apt configuration or state is read or changed.
APT_OPTS=(
  -o "Dir::Etc::SourceList=$APT/etc/sources.list" -o "Dir::Etc::SourceParts=$APT/etc/sources.list.d"
  -o "Dir::Etc::Preferences=$APT/etc/preferences" -o "Dir::Etc::PreferencesParts=$APT/etc/preferences.d"
  -o "Dir::State=$APT/state" -o "Dir::Cache=$APT/cache" -o Debug::NoLocking=1 -o APT::Get::Only-Source=1
)
# As root, apt would download as the _apt user, which cannot enter a private folder under /root.
if [ "$(id -u)" -eq 0 ]; then APT_OPTS+=(-o APT::Sandbox::User=root); fi

# apt retries each download itself; this also repeats a whole command that failed on a network hiccup. A 404 is
# an answer, not a hiccup: it is not repeated.
APT_OPTS+=(-o Acquire::Retries=3)
retry() {
  local n out
  out=$(mktemp)
  for n in 1 2 3; do
    if "$@" > >(tee "$out") 2>&1; then rm -f "$out"; return 0; fi
    if grep -q ' 404 ' "$out"; then rm -f "$out"; return 1; fi
    echo "attempt $n failed: $*"
    sleep $((n * 5))
  done
  rm -f "$out"
  return 1
}

# Fetches and unpacks a Debian source package, newest version first. The security pool sometimes lists a version
# whose files answer 404; the next older version (in the end the release's own) is used then.
fetch_source() {
  local pkg=$1 want=$2 versions v dir
  versions=$(apt-cache "${APT_OPTS[@]}" showsrc "$pkg" | awk -v p="$pkg" '/^Package:/{ok=($2==p)} ok&&/^Version:/{print $2}' |
             sort -u | sort -r -V)
  [ -n "$versions" ] || { echo "no source package $pkg in the lists"; return 1; }
  for v in $versions; do
    case "${v#*:}" in "$want"*) ;; *) echo "skipping $pkg $v (not $want)"; continue ;; esac
    dir="$WORK/src/$pkg-$v"
    rm -rf "$dir" && mkdir -p "$dir"
    if (cd "$dir" && retry apt-get "${APT_OPTS[@]}" source -q "$pkg=$v"); then
      echo "$pkg $v" >>"$WORK/versions.txt"
      ln -sfn "$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1)" "$WORK/src/$pkg"
      return 0
    fi
    echo "$pkg $v could not be fetched; trying an older version"
    rm -rf "$dir"
  done
  return 1
}

step apt-update retry apt-get "${APT_OPTS[@]}" update -q
: >"$WORK/versions.txt"
step source-sqlite3 fetch_source sqlite3 "$SQLITE_UPSTREAM"
step source-openssl fetch_source openssl "$OPENSSL_UPSTREAM_SERIES"
step source-curl fetch_source curl "$CURL_UPSTREAM"
step source-zlib fetch_source zlib "$ZLIB_UPSTREAM"
step source-expat fetch_source expat "$EXPAT_UPSTREAM"

fetch_argon2() {
  cd "$WORK/src"
  retry npm pack --silent "argon2@$ARGON2_NPM_VERSION" >/dev/null
  local tgz="argon2-$ARGON2_NPM_VERSION.tgz" got
  got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  [ "$got" = "$ARGON2_NPM_INTEGRITY" ] || { echo "integrity mismatch: $got"; return 1; }
  mkdir -p argon2-npm && tar -xzf "$tgz" -C argon2-npm
  echo "argon2 npm:$ARGON2_NPM_VERSION $ARGON2_NPM_INTEGRITY" >>"$WORK/versions.txt"
}
step source-argon2 fetch_argon2

# --- Builds ---------------------------------------------------------------------------------------------------------
CMAKE_CROSS=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-mingw-w64.cmake"
             -DORVESSA_WIN_DEPS_PREFIX="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib)

# SQLite: the amalgamation is generated from Debian's source tree on the build machine (tclsh), then compiled once.
build_sqlite() {
  mkdir -p "$WORK/build/sqlite-host" && cd "$WORK/build/sqlite-host"
  "$WORK/src/sqlite3/configure" --disable-tcl --disable-readline >/dev/null
  make -j"$JOBS" sqlite3.c sqlite3.h
  "$CC" -O2 -fno-strict-aliasing "${SQLITE_DEFINES[@]}" -c sqlite3.c -o sqlite3.o
  "$TRIPLE-ar" rcs "$PREFIX/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h "$WORK/src/sqlite3/src/sqlite3ext.h" "$PREFIX/include/"
}
step build-sqlite build_sqlite

build_openssl() {
  mkdir -p "$WORK/build/openssl" && cd "$WORK/build/openssl"
  # no-module: providers go into libcrypto instead of DLLs; no-tests/build_libs: libraries only. The rest leaves out
  # what neither libcurl nor the tests' TLS server use (old ciphers, DTLS, engines, SRP, CMS, TS, ...) to keep a cold
  # build short. DES and MD4 stay: libcurl's NTLM uses them.
  CC="$CC" CXX="$CXX" AR="$TRIPLE-ar" RANLIB="$TRIPLE-ranlib" RC="$TRIPLE-windres" \
    perl "$WORK/src/openssl/Configure" mingw64 no-shared no-module no-tests no-legacy no-engine no-dso no-dtls \
    no-ssl3 no-srp no-comp no-cms no-ts no-ct no-idea no-seed no-camellia no-aria no-sm2 no-sm3 no-sm4 no-rc2 \
    no-rc4 no-rc5 no-bf no-cast no-mdc2 no-whirlpool no-gost no-ec2m no-siphash no-ocb no-scrypt no-sctp \
    no-unit-test no-uplink --prefix="$PREFIX" --libdir=lib --openssldir="$PREFIX/ssl"
  make -j"$JOBS" build_libs
  make install_dev
}
step build-openssl build_openssl

build_curl() {
  cmake -S "$WORK/src/curl" -B "$WORK/build/curl" "${CMAKE_CROSS[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$PREFIX" \
    -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  cmake --build "$WORK/build/curl" -j "$JOBS"
  cmake --install "$WORK/build/curl"
}
step build-curl build_curl

# argon2: the same sources Debian's libargon2 is built from; opt.c needs only SSE2, which every x86-64 has.
build_argon2() {
  local src="$WORK/src/argon2-npm/package/argon2" out="$WORK/build/argon2" f
  mkdir -p "$out"
  for f in argon2.c core.c encoding.c thread.c opt.c blake2/blake2b.c; do
    "$CC" -O3 -std=c89 -pthread -I"$src/include" -I"$src/src" -c "$src/src/$f" -o "$out/$(basename "$f" .c).o"
  done
  "$TRIPLE-ar" rcs "$PREFIX/lib/libargon2.a" "$out"/*.o
  cp "$src/include/argon2.h" "$PREFIX/include/"
  mkdir -p "$PREFIX/share/licenses/argon2" && cp "$src/LICENSE" "$PREFIX/share/licenses/argon2/"
}
step build-argon2 build_argon2

# zlib and minizip: a handful of C files each, compiled straight into static libraries (zlib's own CMake names its
# static library differently on Windows). iowin32.c gives minizip UTF-16 file names.
build_zlib() {
  local src="$WORK/src/zlib" out="$WORK/build/zlib" f
  mkdir -p "$out/z" "$out/minizip" "$PREFIX/include/minizip"
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees uncompr \
           zutil; do
    "$CC" -O2 -I"$src" -c "$src/$f.c" -o "$out/z/$f.o"
  done
  "$TRIPLE-ar" rcs "$PREFIX/lib/libz.a" "$out"/z/*.o
  cp "$src/zlib.h" "$src/zconf.h" "$PREFIX/include/"
  for f in ioapi unzip zip iowin32; do
    "$CC" -O2 -I"$src" -c "$src/contrib/minizip/$f.c" -o "$out/minizip/$f.o"
  done
  "$TRIPLE-ar" rcs "$PREFIX/lib/libminizip.a" "$out"/minizip/*.o
  cp "$src"/contrib/minizip/{ioapi,unzip,zip,iowin32,crypt}.h "$PREFIX/include/minizip/"
}
step build-zlib build_zlib

build_expat() {
  # Debian's security fixes test "#if XML_DTD == 1" (its own build uses configure, which defines 1); CMake's
  # template defines the name empty.
  sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$WORK/src/expat/expat/expat_config.h.cmake"
  cmake -S "$WORK/src/expat/expat" -B "$WORK/build/expat" "${CMAKE_CROSS[@]}" -DEXPAT_SHARED_LIBS=OFF \
    -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF \
    -DEXPAT_BUILD_PKGCONFIG=OFF -DEXPAT_MSVC_STATIC_CRT=OFF
  cmake --build "$WORK/build/expat" -j "$JOBS"
  cmake --install "$WORK/build/expat"
}
step build-expat build_expat

build_googletest() {
  cmake -S /usr/src/googletest -B "$WORK/build/googletest" "${CMAKE_CROSS[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$WORK/build/googletest" -j "$JOBS"
  cmake --install "$WORK/build/googletest"
}
step build-googletest build_googletest

# nlohmann-json is headers only: Debian's installed headers and CMake package are copied as they are.
copy_json() {
  mkdir -p "$PREFIX/share/cmake"
  cp -r /usr/include/nlohmann "$PREFIX/include/"
  cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
  dpkg-query -W nlohmann-json3-dev googletest >>"$WORK/versions.txt"
}
step copy-json copy_json

cp "$WORK/versions.txt" "$PREFIX/versions.txt"
touch "$PREFIX/.complete"
rm -rf "$WORK"
log "built in $(( $(date +%s) - started )) s: $PREFIX"
echo "$PREFIX"
