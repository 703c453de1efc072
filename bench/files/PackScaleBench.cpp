// PackScaleBench — kvpack's pack and check as the number of files grows: 1,000, 10,000 and
// 100,000 small files (20-200 bytes), all in one folder and spread over nested folders (100 files
// a folder, ten folders under each top folder).  Stored, no key: the per-file costs alone.
//
// Beside each, a bare program of its own making the same system calls: pack = list the tree,
// read every file whole, write the bytes one after another into one file; check = for every
// file, open that file, seek, read its bytes, close.  The runs alternate; each figure is the
// median of the rounds.  The last lines set the time per file at the largest count against the
// smallest (close to 1 when both grow linearly).
//
//   files_scale_bench [-r ROUNDS] [COUNT...]      default: -r 3 1000 10000 100000
//
// Runs in the current folder (natively, or under Wine as files_scale_bench.exe) and leaves
// nothing behind.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Kelvra.h"
#include "KvPack.h"
#include "KvPlatform.h"

using namespace Kelvra;

namespace {

double Seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool MakeFolder(const std::string& path) {
#ifdef _WIN32
    return CreateDirectoryA(path.c_str(), nullptr) != 0;
#else
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    return mkdir(p.c_str(), 0755) == 0;
#endif
}

void RemoveFolder(const std::string& path) {
#ifdef _WIN32
    RemoveDirectoryA(path.c_str());
#else
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    rmdir(p.c_str());
#endif
}

struct Tree {
    std::vector<std::string> folders;  // parents before children
    std::vector<std::string> files;
};

// n files named F<number>.DAT with 20-200 bytes each; nested: 100 a folder, ten folders under
// each top folder.
Tree MakeTree(const std::string& root, int n, bool nested) {
    Tree t;
    t.folders.push_back(root);
    MakeFolder(root);
    std::string folder = root;
    uint32_t x = 12345;
    char name[64];
    for (int i = 0; i < n; ++i) {
        if (nested && i % 100 == 0) {
            const int group = i / 100;
            snprintf(name, sizeof(name), "%s\\T%04d", root.c_str(), group / 10);
            if (group % 10 == 0) {
                t.folders.push_back(name);
                MakeFolder(name);
            }
            folder = name;
            snprintf(name, sizeof(name), "\\S%02d", group % 10);
            folder += name;
            t.folders.push_back(folder);
            MakeFolder(folder);
        }
        snprintf(name, sizeof(name), "\\F%06d.DAT", i);
        const std::string path = folder + name;
        x = x * 1664525u + 1013904223u;
        std::string text;
        while (text.size() < 20 + (x >> 8) % 181) text += "tile " + std::to_string(i) + " ";
        void* f = PlatformFileOpen(path.c_str(), PlatformFileCreateNewOnly);
        if (f != nullptr) {
            PlatformFileWrite(f, text.data(), text.size());
            PlatformFileClose(f);
        }
        t.files.push_back(path);
    }
    return t;
}

void RemoveTree(const Tree& t) {
    for (const std::string& f : t.files) PlatformFileDelete(f.c_str());
    for (size_t i = t.folders.size(); i-- > 0;) RemoveFolder(t.folders[i]);
}

// The bare pack: list the tree as the packer does, read each file whole, append it to one file.
struct Stored {
    uint64_t at, size;
};
void BareListing(const std::string& folder, std::vector<std::string>* files) {
    PlatformFindData d;
    void* find = PlatformFindFirst((folder + "\\*").c_str(), &d);
    if (find == nullptr) return;
    std::vector<std::pair<std::string, bool>> here;
    do {
        if (strcmp(d.name, ".") != 0 && strcmp(d.name, "..") != 0) {
            here.emplace_back(d.name, (d.attributes & 0x10) != 0);
        }
    } while (PlatformFindNext(find, &d) == 0);
    PlatformFindClose(find);
    std::sort(here.begin(), here.end());
    for (const auto& h : here) {
        if (h.second) BareListing(folder + "\\" + h.first, files);
        else files->push_back(folder + "\\" + h.first);
    }
}

std::vector<Stored> BarePack(const std::string& root, const char* out) {
    std::vector<std::string> files;
    BareListing(root, &files);
    std::vector<Stored> stored;
    void* o = PlatformFileOpen(out, PlatformFileCreateNewOnly);
    std::vector<unsigned char> bytes;
    uint64_t at = 0;
    for (const std::string& path : files) {
        void* f = PlatformDataFileOpen(path.c_str());
        uint64_t size = 0;
        if (f == nullptr || PlatformFileSize(f, &size) != 0) continue;
        bytes.resize(static_cast<size_t>(size));
        PlatformFileRead(f, bytes.data(), bytes.size());
        PlatformFileClose(f);
        PlatformFileWrite(o, bytes.data(), bytes.size());
        stored.push_back({at, size});
        at += size;
    }
    PlatformFileClose(o);
    return stored;
}

bool BareCheck(const char* archive, const std::vector<Stored>& stored) {
    std::vector<unsigned char> bytes;
    uint64_t total = 0;
    for (const Stored& s : stored) {
        void* f = PlatformDataFileOpen(archive);
        uint64_t size = 0;
        if (f == nullptr || PlatformFileSize(f, &size) != 0 || PlatformFileSeek(f, s.at) != 0) return false;
        bytes.resize(static_cast<size_t>(s.size));
        total += static_cast<uint64_t>(PlatformFileRead(f, bytes.data(), bytes.size()));
        PlatformFileClose(f);
    }
    return total > 0;
}

struct Row {
    const char* layout;
    int n;
    double pack, barePack, check, bareCheck;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (atoi(argv[i]) > 0) {
            counts.push_back(atoi(argv[i]));
        } else {
            fprintf(stderr, "usage: files_scale_bench [-r ROUNDS] [COUNT...]\n");
            return 2;
        }
    }
    if (counts.empty()) counts = {1000, 10000, 100000};

    printf("PackScaleBench: kvpack pack and check (stored, no key) of n small files, median of %d\n",
           rounds);
    printf("%-8s %8s | %9s %8s %9s %6s | %9s %8s %9s %6s\n", "layout", "files", "pack s", "us/file",
           "bare s", "ratio", "check s", "us/file", "bare s", "ratio");
    std::vector<Row> rows;
    for (bool nested : {false, true}) {
        for (int n : counts) {
            const Tree tree = MakeTree("SCALE", n, nested);
            std::vector<double> pack, barePack, check, bareCheck;
            KvPack::PackOptions options;
            options.compress = false;
            std::string error;
            bool ok = true;
            for (int r = 0; r < rounds && ok; ++r) {
                PlatformFileDelete("BARE.BIN");
                double t0 = Seconds();
                const std::vector<Stored> stored = BarePack("SCALE", "BARE.BIN");
                barePack.push_back(Seconds() - t0);

                PlatformFileDelete("SCALE.KVA");
                t0 = Seconds();
                ok = KvPack::PackFolder("SCALE", "SCALE.KVA", options, &error) == 0;
                pack.push_back(Seconds() - t0);

                t0 = Seconds();
                ok = ok && BareCheck("BARE.BIN", stored);
                bareCheck.push_back(Seconds() - t0);

                t0 = Seconds();
                ok = ok && KvPack::CheckArchive("SCALE.KVA", nullptr, &error) == 0;
                check.push_back(Seconds() - t0);
            }
            PlatformFileDelete("BARE.BIN");
            PlatformFileDelete("SCALE.KVA");
            RemoveTree(tree);
            if (!ok) {
                fprintf(stderr, "%d files: %s\n", n, error.c_str());
                return 1;
            }
            const Row row{nested ? "nested" : "one", n, Median(pack), Median(barePack), Median(check),
                          Median(bareCheck)};
            rows.push_back(row);
            printf("%-8s %8d | %9.3f %8.1f %9.3f %6.2f | %9.3f %8.1f %9.3f %6.2f\n", row.layout, n,
                   row.pack, row.pack * 1e6 / n, row.barePack, row.pack / row.barePack, row.check,
                   row.check * 1e6 / n, row.bareCheck, row.check / row.bareCheck);
            fflush(stdout);
        }
    }
    for (const char* layout : {"one", "nested"}) {
        const Row* small = nullptr;
        const Row* large = nullptr;
        for (const Row& r : rows) {
            if (strcmp(r.layout, layout) != 0) continue;
            if (small == nullptr || r.n < small->n) small = &r;
            if (large == nullptr || r.n > large->n) large = &r;
        }
        if (small == nullptr || small == large) continue;
        printf("%s folder%s: time per file at %d files / at %d: pack %.2f, check %.2f\n",
               layout, strcmp(layout, "one") == 0 ? "" : "s", large->n, small->n,
               (large->pack / large->n) / (small->pack / small->n),
               (large->check / large->n) / (small->check / small->n));
    }
    return 0;
}
