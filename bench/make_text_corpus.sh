#!/bin/sh
# Builds the benchmark text from seven kinds of files that a Debian machine
# carries once scripts/install_deps.sh has run (it adds the Python HTML
# documentation, the manual pages and iso-codes where a minimal install lacks
# them):
#
#   c        C headers under /usr/include (not the C++ library's)
#   c++      the C++ standard library's headers, and *.hpp / *.hh headers
#   python   the Python standard library's sources
#   man      manual pages, sections 1-9, decompressed (roff source)
#   html     HTML documentation under /usr/share/doc
#   json     JSON files under /usr/share
#   status   Debian's package status file, /var/lib/dpkg/status
#
# Each kind is its files concatenated in path order. The text takes one piece
# of about 8 KiB (cut after the piece's last newline) from each kind in turn,
# so every size holds every kind in the same shares, about one seventh each;
# a kind that runs out starts again from its first file. Every size is a
# prefix of the largest. The same files give the same text.
#
#   bench/make_text_corpus.sh OUTPUT_DIR
#
# writes OUTPUT_DIR/text_{64k,256k,1m,4m,8m,16m,64m,256m}.txt and
# OUTPUT_DIR/CONTENTS.txt, which lists what each size holds.
set -eu

out_dir=${1:?usage: make_text_corpus.sh OUTPUT_DIR}
mkdir -p "$out_dir"
export LC_ALL=C

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

largest=$((256 * 1024 * 1024))
# No kind is read past its share of the largest text.
share=$((largest / 7 + 65536))

# list_kind NAME FIND_ARGS...: the kind's files in path order.
list_kind() {
    name=$1
    shift
    find "$@" -type f -print 2>/dev/null | sort >"$work/$name.list"
    if [ ! -s "$work/$name.list" ]; then
        echo "make_text_corpus.sh: no files for '$name'; run scripts/install_deps.sh" >&2
        exit 1
    fi
}

# pool NAME [FILTER]: the kind's text, at most one share; head stops reading
# once enough has come.
pool() {
    tr '\n' '\0' <"$work/$1.list" | xargs -0 ${2:-cat} 2>/dev/null | head -c "$share" >"$work/$1.pool" || true
}

list_kind c /usr/include -path /usr/include/c++ -prune -o -name '*.h'
list_kind c++ /usr/include \( -path '/usr/include/c++/*' -o -name '*.hpp' -o -name '*.hh' \)
list_kind python /usr/lib/python3.[0-9]* -name '*.py'
list_kind man /usr/share/man/man[1-9] -name '*.gz'
list_kind html /usr/share/doc -name '*.html'
list_kind json /usr/share -name '*.json'
list_kind status /var/lib/dpkg/status

for kind in c c++ python html json status; do pool "$kind"; done
pool man "gzip -dc"

/usr/bin/python3 - "$work" "$out_dir" "$largest" <<'EOF'
import os
import sys

work, out_dir, largest = sys.argv[1], sys.argv[2], int(sys.argv[3])
kinds = ["c", "c++", "python", "man", "html", "json", "status"]
piece = 8192
sizes = [("64k", 64 << 10), ("256k", 256 << 10), ("1m", 1 << 20), ("4m", 4 << 20),
         ("8m", 8 << 20), ("16m", 16 << 20), ("64m", 64 << 20), ("256m", largest)]

pools = {}
for kind in kinds:
    with open(os.path.join(work, kind + ".pool"), "rb") as f:
        pools[kind] = f.read()
    if len(pools[kind]) < piece:
        sys.exit(f"make_text_corpus.sh: only {len(pools[kind])} bytes of '{kind}'")

text = bytearray()
at = dict.fromkeys(kinds, 0)
taken = dict.fromkeys(kinds, 0)
# (size, bytes of each kind) whenever the text passes a size
shares = []
pending = list(sizes)
while pending:
    for kind in kinds:
        data = pools[kind]
        if at[kind] + piece > len(data):
            at[kind] = 0
        cut = data.rfind(b"\n", at[kind], at[kind] + piece) + 1 or at[kind] + piece
        chunk = data[at[kind]:cut]
        at[kind] = cut
        for label, size in list(pending):
            if len(text) + len(chunk) >= size:
                part = dict(taken)
                part[kind] += size - len(text)
                shares.append((label, size, part))
                pending.remove((label, size))
        text += chunk
        taken[kind] += len(chunk)
        if not pending:
            break

del text[largest:]
for label, size in sizes:
    with open(os.path.join(out_dir, f"text_{label}.txt"), "wb") as f:
        f.write(text[:size])

with open(os.path.join(out_dir, "CONTENTS.txt"), "w") as f:
    f.write("Bytes of each kind in each size (bench/make_text_corpus.sh); the figure in\n"
            "brackets is how many times over that kind's text the size reads. Read: how much\n"
            "of the kind's files was read (at most a seventh of the largest size).\n\n")
    f.write("kind               read " + "".join(f"{label:>16}" for label, _, _ in shares) + "\n")
    for kind in kinds:
        row = f"{kind:<8} {len(pools[kind]):>14} "
        for _, _, part in shares:
            row += f"{part[kind]:>9} ({part[kind] / len(pools[kind]):4.1f})"
        f.write(row + "\n")
print(f"wrote text_{{{','.join(label for label, _ in sizes)}}}.txt and CONTENTS.txt in {out_dir}")
EOF
