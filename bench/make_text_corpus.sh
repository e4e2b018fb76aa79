#!/bin/sh
# Builds the benchmark's text inputs from sources that every Debian machine
# carries: C headers under /usr/include and the Python standard library,
# interleaved file by file in a fixed order and cut to exact sizes.
#
#   bench/make_text_corpus.sh OUTPUT_DIR
#
# writes OUTPUT_DIR/text_4m.txt (4 MiB) and OUTPUT_DIR/text_8m.txt (8 MiB).
set -eu

out_dir=${1:?usage: make_text_corpus.sh OUTPUT_DIR}
mkdir -p "$out_dir"
export LC_ALL=C

list_dir=$(mktemp -d)
trap 'rm -rf "$list_dir"' EXIT

find /usr/include -type f -name '*.h' | sort >"$list_dir/headers"
find /usr/lib/python3* -type f -name '*.py' | sort >"$list_dir/python"
# One header, one Python file, and so on; whichever list is longer fills the rest.
paste -d '\n' "$list_dir/headers" "$list_dir/python" | grep -v '^$' >"$list_dir/files"

make_corpus() {
    bytes=$1
    file=$2
    # xargs batches the list; head stops reading once enough text has come.
    tr '\n' '\0' <"$list_dir/files" | xargs -0 cat 2>/dev/null | head -c "$bytes" >"$file" || true
    actual=$(wc -c <"$file")
    if [ "$actual" -ne "$bytes" ]; then
        echo "make_text_corpus.sh: only $actual of $bytes bytes of text found" >&2
        exit 1
    fi
}

make_corpus $((4 * 1024 * 1024)) "$out_dir/text_4m.txt"
make_corpus $((8 * 1024 * 1024)) "$out_dir/text_8m.txt"
echo "wrote $out_dir/text_4m.txt and $out_dir/text_8m.txt"
