/*
 * Carries out the command in the settings: a Runner turns the operands into a list of inputs and
 * packs, unpacks, tests or lists them one at a time. Each input is opened and wrapped in a
 * container source; conversions stream from it into a sink on the planned output, which is
 * committed after the library call returns. An exception ends only the current input: run()
 * reports it, records the failing exit status and goes on. Listings also add to totals kept in the
 * Runner, which are printed after the last file. Tables go to standard output, while notes,
 * progress and summaries go to standard error.
 */
#include "commands.hpp"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "files.hpp"
#include "progress.hpp"
#include "vesk_container.hpp"
#include "vesk_native.h"

namespace vesk_cli {
namespace {

namespace vc = vesk::container;
namespace fs = std::filesystem;

// Pack appends this and unpack strips it; a directory walk uses it to tell containers from other
// files without opening them.
constexpr const char* kSuffix = ".vesk";

// The name must be strictly longer than the suffix, so a file called just ".vesk" does not match;
// stripping it would leave an empty output name.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() > suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The share with two decimals: 250 of 1000 gives "25.00%". An empty original gives "0.00%" instead
// of a division by zero.
std::string percent(std::uint64_t part, std::uint64_t whole) {
    char text[32];
    std::snprintf(
        text, sizeof text, "%.2f%%",
        whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// "ints" alone is 4-byte values, as before other widths were written.
std::string mode_name(const vc::ContainerInfo& info) {
    // The width matters only for ints: 4 gives "ints", while 8 would give "ints8".
    if (info.mode == vc::Mode::text) return "text";
    return info.int_width == 4 ? "ints" : "ints" + std::to_string(info.int_width);
}

// The column widths repeat those of the heading in list(), so the two format strings have to
// change together. The version is passed as text so that total rows can put "total" in its column.
// The casts make the arguments match %llu whatever type std::uint64_t is.
void print_list_line(const char* version, const char* mode, const vc::Stats& st,
                     const std::string& name) {
    std::printf("%7s %7s %9llu %14llu %14llu %8s %11llu  %s\n", version, mode,
                static_cast<unsigned long long>(st.blocks),
                static_cast<unsigned long long>(st.container_bytes),
                static_cast<unsigned long long>(st.text_bytes),
                percent(st.container_bytes, st.text_bytes).c_str(),
                static_cast<unsigned long long>(st.transformed_blocks), name.c_str());
}

// Keeps a reference to the settings, which must therefore outlive it; run_files() uses a temporary
// Runner within one call.
class Runner {
  public:
    explicit Runner(const Settings& s) : s_(s), show_notes_(s.verbosity > 0) {}

    int run() {
        // Several inputs with -c pack into containers one after another,
        // which unpack as one.
        std::vector<std::string> files = inputs();
        for (const std::string& file : files) {
            // The try sits inside the loop, so a failure costs only the current file. Exceptions
            // from inputs() arise outside it and leave run().
            try {
                one(file);
            } catch (const std::bad_alloc&) {
                // Caught ahead of std::exception, its base class. A fixed string written with
                // fputs needs no further memory for the message.
                std::fputs("vesk: out of memory\n", stderr);
                status_ = kExitFailure;
            } catch (const std::exception& e) {
                std::string what = e.what();
                // Failures of the data name the file; those of the files name themselves.
                bool names_file = dynamic_cast<const Failure*>(&e) != nullptr;
                if (const auto* error = dynamic_cast<const vc::Error*>(&e)) {
                    // For library errors the kind decides: io errors are printed as they are, the
                    // others get the file's name in front. A limit error also gets the option that
                    // raises the limit, which is a matter of this command and not of the library.
                    names_file = error->kind() == vc::ErrorKind::io;
                    if (error->kind() == vc::ErrorKind::limit) what += " (--memory raises it)";
                }
                // The temporary string behind c_str() lives until the fprintf call has ended, so
                // the pointer stays valid for it.
                std::fprintf(stderr, "vesk: %s%s\n",
                             names_file
                                 ? ""
                                 : (vesk_cli::quoted(file == "-" ? "stdin" : file) + ": ").c_str(),
                             what.c_str());
                status_ = kExitFailure;
            }
        }
        // With one file the total would only repeat its line. Files that failed are not in the
        // count, because list() adds to it as its last step.
        if (listed_files_ > 1) {
            print_list_line("total", "", listed_, std::to_string(listed_files_) + " files");
        }
        return status_;
    }

  private:
    // The operands, with directories walked under -r.
    std::vector<std::string> inputs() {
        std::vector<std::string> files;
        // No operands at all means standard input, the same as a single "-".
        if (s_.files.empty()) files.push_back("-");
        for (const std::string& operand : s_.files) {
            std::error_code ec;
            // When the type cannot be found out, is_directory returns false instead of throwing,
            // and the name goes on as an ordinary file for the open to deal with. Without -r a
            // directory takes the same way.
            if (!s_.recursive || operand == "-" || !fs::is_directory(operand, ec)) {
                files.push_back(operand);
                continue;
            }
            walk(operand, files);
        }
        return files;
    }

    // Regular files under `dir` in name order; symlinks are not followed.
    // Packing skips containers, the other operations take only those.
    void walk(const std::string& dir, std::vector<std::string>& files) {
        std::vector<std::string> found;
        std::error_code ec;
        // The error_code forms report a failed open or step through ec instead of throwing, and
        // the loop stops at the first one.
        fs::recursive_directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            // A separate error code for the entry's type: an entry that cannot be examined is
            // skipped, whereas an error in ec would end the whole walk.
            std::error_code type_ec;
            if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
            std::string path = it->path().string();
            bool container = ends_with(path, kSuffix);
            if (s_.op != Operation::pack) {
                if (container) found.push_back(path);
            } else if (!container) {
                found.push_back(path);
            } else if (show_notes_) {
                std::fprintf(stderr, "vesk: %s already ends in %s; skipped\n",
                             vesk_cli::quoted(path).c_str(), kSuffix);
            }
        }
        // Files found before the error are still handled; the exit status records that the walk
        // was incomplete.
        if (ec) {
            std::fprintf(stderr, "vesk: cannot walk %s: %s\n", vesk_cli::quoted(dir).c_str(),
                         ec.message().c_str());
            status_ = kExitFailure;
        }
        // Directory order is unspecified, so sorting makes runs repeatable. Only this directory's
        // files are sorted, which keeps the operands in the order given.
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }

    void one(const std::string& file) {
        // There is no default case, so compilers can point out an Operation that is added later
        // and not handled here.
        switch (s_.op) {
            case Operation::list:
                return list(file);
            case Operation::test:
                return test(file);
            case Operation::pack:
            case Operation::unpack:
                return convert(file);
        }
    }

    // Where the result of `file` goes.
    Output plan_output(const std::string& file, const Input& input) {
        // Standard output is settled first: by -c, by "-o -", or by reading standard input with no
        // -o, where there is no name to derive another from.
        if (s_.to_stdout || (s_.output && *s_.output == "-") || (!s_.output && file == "-")) {
            return Output::to_stdout();
        }
        std::string path;
        if (s_.output) {
            // An explicit name is taken as it is, with no check of suffixes.
            path = *s_.output;
        } else if (s_.op == Operation::pack) {
            if (ends_with(file, kSuffix)) {
                throw Failure(vesk_cli::quoted(file) + " already has the " + kSuffix +
                              " suffix; give -o to pack it again");
            }
            // "log.txt" becomes "log.txt.vesk", and unpacking that turns it back into "log.txt".
            path = file + kSuffix;
        } else {
            if (!ends_with(file, kSuffix)) {
                throw Failure(vesk_cli::quoted(file) + " does not end in " + kSuffix +
                              "; give -o or -c to unpack it");
            }
            // ends_with() has established that the name is longer than the suffix, so the length
            // cannot wrap and the result is not empty.
            path = file.substr(0, file.size() - std::string(kSuffix).size());
        }
        return Output::to_path(path, s_.force, s_.verbosity == 0, input);
    }

    void convert(const std::string& file) {
        bool packing = s_.op == Operation::pack;
        Input input(file, s_.force, s_.verbosity == 0);
        auto source = vc::fd_source(input.fd(), vesk_cli::quoted(input.name()));
        // A range is read by seeking, which a source without a size does not allow. The check
        // comes before plan_output(), so the refusal happens before any output is opened.
        if (s_.range && !packing && !source->size()) {
            throw Failure("cannot seek in " + vesk_cli::quoted(input.name()) +
                          ": --range needs a container file, not a pipe");
        }
        Output output = plan_output(file, input);
        // Only packing is held back from a terminal; unpacked data may be wanted there. With -f
        // packed data goes there too.
        if (packing && output.is_terminal() && !s_.force) {
            throw Failure(
                "will not write packed data to a terminal; redirect it, or give -o (or -f)");
        }
        // A filter (tar -I, logrotate) shares its caller's standard error:
        // to standard output only -v shows progress and the summary.
        bool chatty = s_.verbosity >= 2 || (s_.verbosity == 1 && !output.is_stdout());
        ProgressLine line(chatty);
        auto sink = vc::fd_sink(output.fd(), vesk_cli::quoted(output.name()));
        const std::string& name = input.name();
        // Captures locals by reference, which is fine because the library call below runs within
        // this function. The first size shown is what was consumed: original bytes when packing,
        // container bytes when unpacking. Speed counts original bytes both ways, so the two
        // directions can be compared.
        auto progress = [&](const vc::Stats& st) {
            std::uint64_t done = packing ? st.text_bytes : st.container_bytes;
            double seconds = line.seconds();
            char speed[32];
            std::snprintf(speed, sizeof speed, "%.0f MB/s",
                          seconds > 0 ? static_cast<double>(st.text_bytes) / seconds / 1e6 : 0.0);
            // A range reads a few blocks of the container: no ratio to show.
            if (s_.range) {
                line.show("vesk: " + name + ": " + human_bytes(st.text_bytes) + ", " + speed);
                return;
            }
            line.show("vesk: " + name + ": " + human_bytes(done) + " -> " +
                      human_bytes(packing ? st.container_bytes : st.text_bytes) + " (" +
                      percent(st.container_bytes, st.text_bytes) + "), " + speed);
        };
        // Packing is tested first, so a range takes effect only when unpacking.
        vc::Stats stats = packing    ? vc::pack(*source, *sink, s_.pack, progress)
                          : s_.range ? unpack_range(*source, *sink, *s_.range, progress)
                                     : vc::unpack(*source, *sink, s_.unpack, progress);
        // Reached only when the whole conversion has returned; an exception above skips both the
        // commit and the removal of the source. The source is unlinked last, once the commit has
        // returned.
        output.commit(input, s_.remove_source);
        line.clear();
        if (s_.remove_source) remove_source(input, output);
        // Verbosity 2 prints the summary wherever standard error goes. Verbosity 1 needs a named
        // output and a terminal, so nothing is added to a redirected log.
        bool summary = s_.verbosity >= 2 || (chatty && ::isatty(STDERR_FILENO) == 1);
        if (summary && s_.range) {
            std::fprintf(stderr, "%s: %llu bytes from offset %llu, %llu block(s) decoded%s\n",
                         name.c_str(), static_cast<unsigned long long>(stats.text_bytes),
                         static_cast<unsigned long long>(s_.range->start),
                         static_cast<unsigned long long>(stats.blocks),
                         output.is_stdout() ? "" : (", " + output.name()).c_str());
        } else if (summary) {
            std::fprintf(
                stderr, "%s: %llu -> %llu bytes (%s), %llu block(s), %llu transformed%s\n",
                name.c_str(),
                static_cast<unsigned long long>(packing ? stats.text_bytes : stats.container_bytes),
                static_cast<unsigned long long>(packing ? stats.container_bytes : stats.text_bytes),
                percent(stats.container_bytes, stats.text_bytes).c_str(),
                static_cast<unsigned long long>(stats.blocks),
                static_cast<unsigned long long>(stats.transformed_blocks),
                output.is_stdout() ? "" : (", " + output.name()).c_str());
        }
    }

    // The bytes of `range` that the original has, from the blocks they touch;
    // the totals count those bytes and blocks.
    vc::Stats unpack_range(vc::Source& source, vc::Sink& sink, const ByteRange& range,
                           const vc::ProgressFn& progress) {
        // The reader gives the original's size before any range bytes are fetched, which lets the
        // bounds be clamped first.
        vc::RangeReader reader(source, s_.unpack);
        std::uint64_t at = std::min(range.start, reader.size());
        std::uint64_t end = reader.size();
        // The length is compared with what remains instead of being added to the start, which
        // could overflow. With 1000 bytes, start 900 and length 500, it gives 900 + min(500, 100)
        // = 1000. A start past the end was clamped to the size, so the range is empty and nothing
        // is written.
        if (range.length) end = std::min(end, at + std::min(*range.length, end - at));
        vc::Stats stats;
        stats.container_bytes = reader.info().stats.container_bytes;
        while (at < end) {
            std::span<const std::uint8_t> chunk = reader.chunk_at(at);
            // The chunk starts at `at` but may run past the range, so the last one is cut at
            // `end`. The loop advances by this count and relies on chunks that are not empty.
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
            sink.write(chunk.data(), n);
            at += n;
            stats.text_bytes += n;
            stats.blocks += 1;
            progress(stats);
        }
        return stats;
    }

    void remove_source(const Input& input, const Output& output) {
        // Standard input has no name to unlink, and anything but a regular file, such as a device,
        // is left alone without a note.
        if (input.is_stdin() || !input.regular()) return;
        if (output.is_stdout()) {
            if (show_notes_) {
                std::fprintf(stderr, "vesk: %s kept: the result went to standard output\n",
                             vesk_cli::quoted(input.name()).c_str());
            }
            return;
        }
        // This runs after the commit, so a failure here leaves the finished result in place and
        // still sets the failing exit status.
        if (::unlink(input.name().c_str()) != 0) {
            throw Failure("cannot remove " + vesk_cli::quoted(input.name()) + ": " +
                          std::strerror(errno));
        }
    }

    void list(const std::string& file) {
        Input input(file, s_.force, s_.verbosity == 0);
        auto source = vc::fd_source(input.fd(), vesk_cli::quoted(input.name()));
        // Blocks and members are collected first and printed after vc::list() has returned. A
        // container's totals can then stand above its blocks, and a file that fails halfway prints
        // no rows.
        std::vector<vc::BlockInfo> blocks;
        std::function<void(const vc::BlockInfo&)> each;
        // Below verbosity 2 the function stays empty and no blocks are collected.
        if (s_.verbosity >= 2) each = [&](const vc::BlockInfo& b) { blocks.push_back(b); };
        // Containers one after another: a line each, the totals of the file
        // below them.
        std::vector<vc::ContainerInfo> members;
        vc::ContainerInfo info = vc::list(
            *source, each, [&](const vc::ContainerInfo& member) { members.push_back(member); });
        // The heading appears once, ahead of the first file that lists without error.
        if (listed_files_ == 0) {
            std::printf("%7s %7s %9s %14s %14s %8s %11s  %s\n", "version", "mode", "blocks",
                        "packed", "original", "ratio", "transformed", "file");
        }
        for (std::size_t k = 0; k < members.size(); ++k) {
            const vc::ContainerInfo& m = members[k];
            std::string name = input.name();
            // Numbers shown to the user start at 1, while `k` and the member field of a block
            // start at 0.
            if (members.size() > 1) name += " [" + std::to_string(k + 1) + "]";
            print_list_line(std::to_string(m.version).c_str(), mode_name(m).c_str(), m.stats, name);
            for (const vc::BlockInfo& b : blocks) {
                if (b.member != k) continue;
                std::printf("    block %llu: offset %llu, %llu bytes packed, %llu original%s\n",
                            static_cast<unsigned long long>(b.number),
                            static_cast<unsigned long long>(b.offset),
                            static_cast<unsigned long long>(b.stored_bytes),
                            static_cast<unsigned long long>(b.text_bytes),
                            b.transformed ? ", transformed" : "");
            }
        }
        if (members.size() > 1) {
            print_list_line("total", "", info.stats,
                            input.name() + ": " + std::to_string(members.size()) + " containers");
        }
        // Only files that listed without error reach this point and count towards the grand total.
        ++listed_files_;
        listed_.blocks += info.stats.blocks;
        listed_.container_bytes += info.stats.container_bytes;
        listed_.text_bytes += info.stats.text_bytes;
        listed_.transformed_blocks += info.stats.transformed_blocks;
    }

    void test(const std::string& file) {
        Input input(file, s_.force, s_.verbosity == 0);
        auto source = vc::fd_source(input.fd(), vesk_cli::quoted(input.name()));
        ProgressLine line(s_.verbosity > 0);
        // A damaged file shows as an exception, which run() reports. Success is silent below
        // verbosity 2, leaving the exit status to tell.
        vc::Stats st = vc::test(*source, s_.unpack, [&](const vc::Stats& now) {
            line.show("vesk: testing " + input.name() + ": " + human_bytes(now.text_bytes));
        });
        line.clear();
        if (s_.verbosity >= 2) {
            std::fprintf(stderr, "%s: OK, %llu bytes in %llu block(s)\n", input.name().c_str(),
                         static_cast<unsigned long long>(st.text_bytes),
                         static_cast<unsigned long long>(st.blocks));
        }
    }

    const Settings& s_;
    // Governs the notes on skipped and kept files; errors are printed regardless.
    bool show_notes_;
    // Changes only from 0 to kExitFailure; a later success does not reset it.
    int status_ = 0;
    // Counts files, not containers: a file holding three containers adds one.
    std::uint64_t listed_files_ = 0;
    vc::Stats listed_;  // the sum of what -l listed
};

}  // namespace

// Exceptions raised outside the per-file handling pass on to the caller.
int run_files(const Settings& settings) {
    return Runner(settings).run();
}

void print_version() {
    // The first versions are fixed when this is compiled, whereas ZSTD_versionString() is asked at
    // run time and names the libzstd in use.
    std::printf("vesk %d.%d.%d (vesk_native %d.%d.%d, container version %d, zstd %s)\n",
                VESK_NATIVE_VERSION_MAJOR, VESK_NATIVE_VERSION_MINOR, VESK_NATIVE_VERSION_PATCH,
                VESK_NATIVE_VERSION_MAJOR, VESK_NATIVE_VERSION_MINOR, VESK_NATIVE_VERSION_PATCH,
                vc::kFormatVersion, ZSTD_versionString());
}

}  // namespace vesk_cli
