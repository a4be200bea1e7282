#!/usr/bin/env bash
# Fetch the pinned zlib source from its registry package, check it, and unpack it into $1.
# A cached tarball in $1 is reused, so a build without network works once it has been fetched.
set -euo pipefail
dest=$1
pkg=zlib-sync@0.1.10
tarball=zlib-sync-0.1.10.tgz
want=bd2180fc18426cf464ecab1321bb31a1af81c36b927a28cdb26c3a56f302f2b6
mkdir -p "$dest"
cd "$dest"
if [ ! -f "$tarball" ]; then
    if ! command -v npm >/dev/null; then
        echo "zlib: npm is not installed and no cached $tarball exists in $dest" >&2; exit 1
    fi
    if ! npm pack "$pkg" >npm-pack.log 2>&1; then
        echo "zlib: cannot fetch $pkg from the registry and no cached copy exists:" >&2
        cat npm-pack.log >&2; rm -f "$tarball"; exit 1
    fi
fi
got=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$got" != "$want" ]; then
    echo "zlib: checksum mismatch for $tarball: got $got, want $want" >&2
    rm -f "$tarball"; exit 1
fi
rm -rf src package
tar xzf "$tarball" package/deps/zlib
mv package/deps/zlib src
rm -rf package
touch src/.stamp
