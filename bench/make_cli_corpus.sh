#!/bin/sh
# Builds the command-line benchmark's inputs from what every Debian machine
# carries, cut to an exact size:
#   text.bin  C headers, manual pages (roff source), package documentation,
#             Python and Perl sources, one file of each kind in turn; the
#             sequence repeats when the machine holds less than SIZE of it.
#   ints.bin  little-endian 32-bit integers: timestamps, counters, slowly
#             varying readings and noise, in runs of a few thousand words.
#
#   bench/make_cli_corpus.sh OUTPUT_DIR SIZE_IN_MIB
set -eu

out_dir=${1:?usage: make_cli_corpus.sh OUTPUT_DIR SIZE_IN_MIB}
mib=${2:?usage: make_cli_corpus.sh OUTPUT_DIR SIZE_IN_MIB}
bytes=$((mib * 1024 * 1024))
mkdir -p "$out_dir"
export LC_ALL=C

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

find /usr/include -type f -name '*.h' | sort >"$work/headers"
find /usr/share/man -type f -name '*.gz' | sort >"$work/man"
find /usr/share/doc -type f \( -name '*.gz' -o -name '*.txt' -o -name '*.md' -o -name 'README*' \
    -o -name 'changelog*' -o -name 'NEWS*' -o -name 'copyright' \) | sort >"$work/doc"
find /usr/lib/python3* -type f -name '*.py' | sort >"$work/python"
find /usr/share/perl* /usr/lib/x86_64-linux-gnu/perl* -type f -name '*.p[ml]' 2>/dev/null |
    sort >"$work/perl"
paste -d '\n' "$work/headers" "$work/man" "$work/doc" "$work/python" "$work/perl" |
    grep -v '^$' >"$work/files"

# zcat -f passes plain files through; one pass of the whole list.
one_pass() { tr '\n' '\0' <"$work/files" | xargs -0 zcat -f 2>/dev/null || true; }
one_pass >"$work/pass"
pass_bytes=$(wc -c <"$work/pass")
[ "$pass_bytes" -gt 0 ] || { echo "make_cli_corpus.sh: no text found" >&2; exit 1; }
rounds=$((bytes / pass_bytes + 1))
i=0
while [ "$i" -lt "$rounds" ]; do cat "$work/pass"; i=$((i + 1)); done | head -c "$bytes" \
    >"$out_dir/text.bin"
echo "text.bin: $mib MiB from $(wc -l <"$work/files") files, $((pass_bytes / 1048576)) MiB per pass" >&2

cat >"$work/ints.cpp" <<'CPP'
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>
int main(int argc, char** argv) {
    unsigned long long words = std::strtoull(argv[1], nullptr, 10) / 4;
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&] { state ^= state << 13; state ^= state >> 7; state ^= state << 17; return state; };
    std::vector<std::uint32_t> run(4096);
    std::uint32_t clock = 1700000000u, counter = 0, reading = 20000;
    while (words > 0) {
        std::size_t n = 1024 + next() % 3072;
        if (n > words) n = static_cast<std::size_t>(words);
        int kind = static_cast<int>(next() % 8);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t r = next();
            switch (kind) {
                case 0: case 1: clock += static_cast<std::uint32_t>(r % 5); run[i] = clock; break;
                case 2: case 3: counter += 1 + static_cast<std::uint32_t>(r % 3 == 0); run[i] = counter; break;
                case 4: case 5: case 6: reading += static_cast<std::uint32_t>(r % 41) - 20; run[i] = reading; break;
                default: run[i] = static_cast<std::uint32_t>(r); break;
            }
        }
        std::fwrite(run.data(), 4, n, stdout);
        words -= n;
    }
    return 0;
}
CPP
g++ -O2 -o "$work/ints" "$work/ints.cpp"
"$work/ints" "$bytes" >"$out_dir/ints.bin"
echo "ints.bin: $mib MiB" >&2
