#!/usr/bin/env bash
# The kernel runs no global constructors: fail the build if the image would need any.
set -euo pipefail
readelf=$1 image=$2
if "$readelf" -S -W "$image" | grep -Eq '\.(init_array|ctors|fini_array|dtors)\b'; then
    echo "$image: global constructors or destructors found (.init_array/.ctors); the kernel has none" >&2
    rm -f "$image"; exit 1
fi
