// KvPackMain.cpp — kvpack, the command-line archive packer.
//
//   kvpack pack  [options] FOLDER [ARCHIVE]   pack a folder tree (ARCHIVE: FOLDER.KVA)
//   kvpack list  [options] ARCHIVE            list files and folders with their sizes
//   kvpack check [options] ARCHIVE            read every file back and check it
//
// Exit code 0 on success, 1 on failure, 2 for a usage error.  The key string is never printed.
// While a pack takes more than half a second, and only when standard error is a terminal, one
// line there tells the files and bytes done and the rate.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <io.h>
// On Windows the POSIX names isatty and fileno are mapped to the C runtime's underscore forms, so
// the terminal check in main compiles unchanged on every platform.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvPack.h"

namespace {

// Prints the three command forms and every option to standard error; each caller then returns exit
// code 2.
void Usage() {
    fprintf(stderr,
            "usage: kvpack pack  [options] FOLDER [ARCHIVE]\n"
            "       kvpack list  [options] ARCHIVE\n"
            "       kvpack check [options] ARCHIVE\n"
            "options:\n"
            "  -k KEY      key string (only its first 12 bytes count; default: the default key)\n"
            "  -v VERSION  format version 0-6 (default 6; versions 0 and 1 cannot compress)\n"
            "  -n          store files uncompressed\n"
            "  -c CODEPAGE code page of the names (default 932)\n"
            "  -d VALUE    byte value of the default key (0-255; as SetArchiveDefaultKeyValue)\n"
            "  -a VALUE    byte value of the alternative key (0-255)\n"
            "  -A          key the archive with the alternative key\n"
            "  -j THREADS  files read and compressed at once (default: one per processor)\n");
}

// The progress line: rewritten at most ten times a second, from half a second on; a pack that
// ends sooner prints nothing.
class ProgressLine {
public:
    // The last report (filesDone equal to files) skips the tenth-of-a-second throttle and closes
    // the line with a newline. Earlier reports are dropped before half a second, and again when
    // they come within 0.1 s of the last one shown. For example, with reports at 0.45, 0.55, 0.60
    // and 0.70 s, the first is dropped, 0.55 is shown, 0.60 is dropped and 0.70 is shown.
    void Show(const KvPack::PackProgress& p) {
        const bool last = p.filesDone == p.files;
        if (p.seconds < 0.5 || (!last && p.seconds - shownAt_ < 0.1)) return;
        const double mib = 1024.0 * 1024.0;
        // The carriage return makes each report overwrite the one before. The trailing spaces
        // cover characters left by a longer earlier line. Dividing by seconds is sound here
        // because it is at least 0.5.
        fprintf(stderr, "\r%llu / %llu files, %.1f / %.1f MiB, %.0f files/s, %.1f MiB/s  ",
                static_cast<unsigned long long>(p.filesDone), static_cast<unsigned long long>(p.files),
                p.bytesDone / mib, p.bytes / mib, p.filesDone / p.seconds, p.bytesDone / mib / p.seconds);
        // Records whether a line without a newline is left on standard error, so End knows to
        // finish it.
        open_ = !last;
        if (last) fputc('\n', stderr);
        fflush(stderr);
        shownAt_ = p.seconds;
    }

    // Ends a line left open (before an error message).
    void End() {
        if (open_) fputc('\n', stderr);
        open_ = false;
    }

private:
    // Time of the last printed report, in pack seconds; starting at 0 lets the first report at or
    // after 0.5 s through.
    double shownAt_ = 0;
    bool open_ = false;
};

// strtol with base 0 accepts decimal, 0x hex and leading-zero octal, so "0x1F" gives 31 and "010"
// gives 8. Empty text, trailing characters and values outside low..high are refused, and out is
// then left untouched.
bool ParseNumber(const char* text, long low, long high, long* out) {
    char* end = nullptr;
    const long v = strtol(text, &end, 0);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage();
        return 2;
    }
    const std::string command = argv[1];
    KvPack::PackOptions options;
    bool haveKey = false;
    std::vector<std::string> operands;
    // Options and operands may be mixed in any order after the command; an option given twice
    // keeps its last value.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        long v = 0;
        // Reads the next argument as a number within range into v and steps i past it. A missing
        // or bad number ends the program with code 2 from inside the loop.
        auto value = [&](long low, long high) {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], low, high, &v)) {
                fprintf(stderr, "kvpack: %s needs a number from %ld to %ld\n", a.c_str(), low, high);
                exit(2);
            }
            ++i;
        };
        if (a == "-k") {
            if (i + 1 >= argc) {
                Usage();
                return 2;
            }
            options.keyString = argv[++i];
            // An empty -k argument leaves haveKey false, so list and check then pass a null key,
            // as when -k is absent.
            haveKey = !options.keyString.empty();
        } else if (a == "-v") {
            value(0, 6);
            options.version = static_cast<int>(v);
        } else if (a == "-n") {
            options.compress = false;
        } else if (a == "-c") {
            value(0, 0x7FFFFFFF);
            options.codePage = static_cast<uint64_t>(v);
        } else if (a == "-d") {
            value(0, 255);
            options.defaultKeyValue = static_cast<int>(v);
            // The library value is set at once, not only recorded in options, so it also governs
            // list and check.
            SetArchiveDefaultKeyValue(static_cast<int>(v));
        } else if (a == "-a") {
            value(0, 255);
            options.alternativeKeyValue = static_cast<int>(v);
            SetArchiveAlternativeKeyValue(static_cast<int>(v));
        } else if (a == "-A") {
            options.alternativeKey = true;
        } else if (a == "-j") {
            // The accepted range is 1-64; the default of one thread per processor (0) applies only
            // when -j is left out.
            value(1, 64);
            options.threads = static_cast<int>(v);
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "kvpack: unknown option %s\n", a.c_str());
            Usage();
            return 2;
        } else {
            operands.push_back(a);
        }
    }
    const char* key = haveKey ? options.keyString.c_str() : nullptr;
    std::string error;

    if (command == "pack") {
        if (operands.empty() || operands.size() > 2) {
            Usage();
            return 2;
        }
        std::string folder = operands[0];
        while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
        const std::string archive = operands.size() == 2 ? operands[1] : folder + ".KVA";
        ProgressLine line;
        // When standard error is not a terminal, progress stays empty and no progress line is ever
        // written.
        if (isatty(fileno(stderr))) {
            options.progress = [&line](const KvPack::PackProgress& p) { line.Show(p); };
        }
        KvPack::PackSummary written;
        if (KvPack::PackFolder(folder, archive, options, &error, &written) != 0) {
            // Finishes an open progress line first, so the error message starts on its own line.
            line.End();
            fprintf(stderr, "kvpack: %s\n", error.c_str());
            return 1;
        }
        const unsigned long long count = written.files, in = written.bytes, stored = written.storedBytes;
        printf("%s: %llu files, %llu bytes stored as %llu (version %d%s%s)\n", archive.c_str(),
               count, in, stored, options.version, options.compress ? "" : ", uncompressed",
               haveKey ? ", keyed" : "");
        return 0;
    }
    if (command == "list" || command == "check") {
        if (operands.size() != 1) {
            Usage();
            return 2;
        }
        if (command == "check") {
            if (KvPack::CheckArchive(operands[0], key, &error) != 0) {
                fprintf(stderr, "kvpack: %s\n", error.c_str());
                return 1;
            }
            printf("%s: every file reads back whole\n", operands[0].c_str());
            return 0;
        }
        std::vector<KvPack::ListedFile> files;
        if (KvPack::ListArchive(operands[0], key, &files, &error) != 0) {
            fprintf(stderr, "kvpack: %s\n", error.c_str());
            return 1;
        }
        for (const auto& f : files) {
            if (f.folder) {
                // Folders show "<folder>" in the size column, leave the stored column blank, and
                // end their path with a backslash.
                printf("%-12s %-12s %s\\\n", "<folder>", "", f.path.c_str());
            } else {
                printf("%12llu %12llu %s%s\n", static_cast<unsigned long long>(f.size),
                       static_cast<unsigned long long>(f.storedSize), f.path.c_str(),
                       f.compressed ? "" : " (stored)");
            }
        }
        return 0;
    }
    // An unrecognised command still had its options parsed above, so a bad option is reported
    // before this.
    Usage();
    return 2;
}
