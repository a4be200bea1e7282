#!/usr/bin/env python3
# Keeps the README's Layout section and the tree in step: every folder the section names in
# backticks exists, and every top-level and second-level folder of the tree is named there
# (a parent counts as named when one of its folders is; `DIR/*/` names all of DIR's folders).
# Usage: check-layout.py [REPO]   Exit 0 when they match, 1 with one line per mismatch.
import os
import re
import subprocess
import sys


def layout_section(readme):
    text = open(readme, encoding='utf-8').read()
    m = re.search(r'^## Layout\n(.*?)(?=^## |\Z)', text, re.M | re.S)
    if not m:
        return None
    return m.group(1)


def named_folders(section):
    names = set()
    for token in re.findall(r'`([^`\s]+/)`', section):
        names.add(token.rstrip('/'))
    return names


def tree_folders(repo):
    # Folders that hold tracked files: build products and scratch folders do not count.
    try:
        out = subprocess.run(['git', '-C', repo, 'ls-files'], capture_output=True, text=True,
                             check=True).stdout.split('\n')
    except (OSError, subprocess.CalledProcessError):
        out = []
        for root, dirs, files in os.walk(repo):
            dirs[:] = [d for d in dirs if d not in ('.git', 'build')]
            out += [os.path.relpath(os.path.join(root, f), repo) for f in files]
    folders = set()
    for path in out:
        parts = path.split('/')[:-1]
        for depth in (1, 2):
            if len(parts) >= depth:
                folders.add('/'.join(parts[:depth]))
    return {f for f in folders if os.path.isdir(os.path.join(repo, f))}


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    repo = os.path.abspath(repo)
    readme = os.path.join(repo, 'README.md')
    section = layout_section(readme)
    if section is None:
        print(f'check-layout: {readme} has no "## Layout" section; add one that names the folders')
        return 1
    names = named_folders(section)
    wildcards = {n[:-2] for n in names if n.endswith('/*')}
    plain = {n for n in names if not n.endswith('/*')}
    problems = []
    for n in sorted(plain | wildcards):
        if not os.path.isdir(os.path.join(repo, n)):
            problems.append(f'README.md names `{n}/` in its Layout section, but there is no such '
                            f'folder: drop it, or correct the name to the folder it meant')
    for f in sorted(tree_folders(repo)):
        if f in plain or os.path.dirname(f) in wildcards:
            continue
        if any(n.startswith(f + '/') for n in names):
            continue
        problems.append(f'the folder {f}/ is not named in the Layout section of README.md: add '
                        f'`{f}/` there with a few words on what it holds')
    for p in problems:
        print('check-layout: ' + p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
