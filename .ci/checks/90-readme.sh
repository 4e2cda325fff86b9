#!/usr/bin/env bash
# The README as a newcomer follows it: every command of the sections named
# below, run as written and in order by one shell, as root, in a fresh clone
# of this repository with no corpus beside it. A command is an indented
# block (each line a shell line; a synopsis whose lines all start with
# "quarvel " is no command, as the tool is not on the PATH of a clone);
# a ```python block runs with the python3 that the commands before it set
# up. Any command that fails fails the check, and so does any file they
# leave in the clone outside what git ignores (the build directory).
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

# The sections a newcomer runs top to bottom (the Python ones in the
# environment their own commands set up).
sections=("Getting started" "The tool" "Python" "On a Dask cluster")

command -v git >/dev/null || { . .ci/packages.sh; install_packages git; }
work=$(mktemp -d /tmp/quarvel-readme.XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone -q "$src" "$work/quarvel"

python3 - "$work/quarvel/README.md" "$work" "${sections[@]}" > "$work/readme.sh" <<'EOF'
import os, re, shlex, sys

readme, work, wanted = sys.argv[1], sys.argv[2], set(sys.argv[3:])
section, fence, block, blocks = None, None, [], []
lines = open(readme).read().split("\n")


def end_block():
    global block
    while block and not block[-1].strip():
        block.pop()
    if block and not all(line.startswith("quarvel ") for line in block):
        blocks.append((section, "sh", "\n".join(block)))
    block = []


previous = ""
for line in lines + [""]:
    if fence is not None:
        if line.startswith("```"):
            if fence[0] == "python" and section in wanted:
                blocks.append((section, "python", "\n".join(fence[1])))
            fence = None
        else:
            fence[1].append(line)
    elif line.startswith("```"):
        end_block()
        fence = (line[3:].strip(), [])
    elif re.match(r"#{2,3} ", line):
        end_block()
        section = line.lstrip("#").strip()
    elif line.startswith("    ") and (block or not previous.strip()):
        if section in wanted:
            block.append(line[4:])
    elif block and not line.strip():
        block.append("")
    else:
        end_block()
    previous = line

# A fixed name under /tmp is one that two users of a machine overwrite.
shared = [text for _, _, text in blocks if "/tmp/" in text]
if shared:
    sys.exit(f"{readme}: a command writes under /tmp: {shared[0]!r}")
found = {s for s, _, _ in blocks}
missing = wanted - found
if missing:
    sys.exit(f"{readme}: no commands in the section(s) {sorted(missing)}")
print("set -euo pipefail")
for n, (where, kind, text) in enumerate(blocks, 1):
    print(f"echo {shlex.quote(f'== README, {where}, command {n}:')}")
    if kind == "sh":
        print(f"cat <<'QUARVEL_README_COMMAND'\n{text}\nQUARVEL_README_COMMAND")
        print(text)
    else:
        path = os.path.join(work, f"example_{n}.py")
        with open(path, "w") as f:
            f.write(text + "\n")
        print(f"python3 {shlex.quote(path)}")
EOF

cd "$work/quarvel"
export DEBIAN_FRONTEND=noninteractive
bash "$work/readme.sh"

# What the commands wrote is in the clone's ignored build directory (or
# another ignored place): nothing is left untracked, nothing tracked changed.
left=$(git status --porcelain --untracked-files=all)
if [ -n "$left" ]; then
  printf 'the README'"'"'s commands left this in the clone:\n%s\n' "$left" >&2
  exit 1
fi
echo "readme check passed"
