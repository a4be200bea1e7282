#!/usr/bin/env python3
"""Fails the link of a kernel image that leans on a weak symbol whose owner exists, or keeps a
stand-in beside the real routine.

A routine whose owner is not built is declared strong and has a stand-in in its folder's
not_yet.cpp; when the owner is built, the stand-in goes. So after a link:
  - no object may reference a symbol weakly: one the image defines is a stale weak reference
    whose null tests are dead code, one it lacks wants a strong declaration and a stand-in;
  - no routine or record may be defined weakly, and no weak definition may be shadowed by a
    strong one (C++ inline functions and variables, weak by nature in their COMDAT groups,
    are left alone);
  - no symbol defined in a not_yet.cpp may also be defined by another object.

usage: check-weak.py LLVM-NM LLVM-READELF IMAGE OBJECT...
"""
import os
import re
import subprocess
import sys


def symbols(nm, path, *options):
    out = subprocess.run([nm, *options, path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            yield parts[-2], parts[-1]


def comdat_signatures(readelf, path):
    out = subprocess.run([readelf, "--section-groups", path], check=True, capture_output=True,
                         text=True).stdout
    return set(re.findall(r"COMDAT group section \[ *\d+\] `[^']*' \[([^\]]+)\]", out))


def main():
    nm, readelf, image, objects = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    defined_in_image = {name for kind, name in symbols(nm, image, "--defined-only")}
    weak_references, weak_definitions, strong = {}, {}, {}
    for obj in objects:
        for kind, name in symbols(nm, obj):
            if kind in ("w", "v"):
                weak_references.setdefault(name, obj)
            elif kind in ("W", "V"):
                weak_definitions.setdefault(name, []).append(obj)
            elif kind != "U" and kind.isupper():
                strong.setdefault(name, []).append(obj)

    faults = []
    for name, obj in sorted(weak_references.items()):
        if name in defined_in_image:
            faults.append(f"{obj}: stale weak reference to {name}, which the image defines; "
                          "declare it strong in its owner's header and call it plainly")
        else:
            faults.append(f"{obj}: weak reference to {name}; declare it strong in its owner's "
                          "header and give it a stand-in in its folder's not_yet.cpp")
    groups = {}
    for name, objs in sorted(weak_definitions.items()):
        obj = objs[0]
        if name in strong:
            faults.append(f"{obj}: weak definition of {name}, shadowed by {strong[name][0]}")
            continue
        if obj not in groups:
            groups[obj] = comdat_signatures(readelf, obj)
        if name not in groups[obj]:
            faults.append(f"{obj}: weak definition of {name}; define it once, strong, or give "
                          "it a stand-in in its folder's not_yet.cpp")
    for name, owners in sorted(strong.items()):
        stand_ins = [o for o in owners if "/not_yet.cpp" in o]
        if stand_ins and len(owners) > len(stand_ins):
            real = [o for o in owners if o not in stand_ins]
            faults.append(f"{stand_ins[0]}: stand-in for {name}, which {real[0]} defines; "
                          "delete the stand-in")
    for fault in faults:
        print(f"check-weak: {image}: {fault}", file=sys.stderr)
    if faults:
        os.remove(image)  # so that the next build links again rather than pass over it
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
