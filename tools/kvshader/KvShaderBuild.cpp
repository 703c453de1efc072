// KvShaderBuild.cpp — kvshaderbuild, the build's shader assembler (a Windows program; the build
// runs it under Wine).
//
//   kvshaderbuild LIST SOURCES WORK OUTPUT.cpp
//
// LIST names every shader file of the embedded archives (Library/Shaders/Shaders.list):
//
//   [Archive]                       the files below go into the archive "Archive"
//   NAME SOURCE [MACRO=VALUE ...]   assemble SOURCE (relative to SOURCES) into NAME
//
// A NAME may hold fields {MACRO:FIRST-LAST} (single digits): the line then stands for every
// combination of the fields' digits, and each variant is assembled with its MACROs defined to
// its digits, so one template gives a whole family of shaders.  Sources are Direct3D 9 shader
// assembly with the C preprocessor's #if / #define.
//
// Each archive's files are written to WORK/<Archive>/ and packed with the library's own packer
// (format 6, files stored, keyed with the shader key), and the archive is compressed into one
// block.  OUTPUT.cpp receives the blocks and EmbeddedShaderArchive (KvShaderCode.h), in the
// order the archives appear in LIST.  D3DAssemble comes from d3dcompiler_47.dll (or _43), bound
// at run time.  Exit code 0, 1 on a failure (with the reason on stderr), 2 for a usage error.

#include <windows.h>

#include <d3dcommon.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "KvPack.h"
#include "KvShaderCode.h"

namespace {

typedef HRESULT(WINAPI* AssembleFunction)(LPCVOID source, SIZE_T sourceBytes, LPCSTR sourceName,
                                          const D3D_SHADER_MACRO* defines, ID3DInclude* include,
                                          UINT flags, ID3DBlob** code, ID3DBlob** errors);

struct Variant {
    std::string name;
    std::vector<std::pair<std::string, std::string>> macros;
};

struct Entry {
    std::string pattern;
    std::string source;
    std::vector<std::pair<std::string, std::string>> macros;
    int line;
};

struct Archive {
    std::string name;
    std::vector<Entry> entries;
};

bool ReadFile(const std::string& path, std::string* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buffer[65536];
    size_t n;
    out->clear();
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) out->append(buffer, n);
    const bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

bool WriteFile(const std::string& path, const void* data, size_t bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(data, 1, bytes, f) == bytes;
    return fclose(f) == 0 && ok;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
        if (at >= line.size() || line[at] == '#') break;
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') {
            ++end;
        }
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

bool ParseList(const std::string& text, std::vector<Archive>* archives, std::string* error) {
    int lineNumber = 0;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        const std::vector<std::string> words = Words(line);
        if (words.empty()) continue;
        const std::string& first = words[0];
        if (first.front() == '[') {
            if (words.size() != 1 || first.size() < 3 || first.back() != ']') {
                *error = "line " + std::to_string(lineNumber) + ": expected [Archive]";
                return false;
            }
            archives->push_back(Archive{first.substr(1, first.size() - 2), {}});
            continue;
        }
        if (archives->empty() || words.size() < 2) {
            *error = "line " + std::to_string(lineNumber) + ": expected NAME SOURCE after [Archive]";
            return false;
        }
        Entry e{first, words[1], {}, lineNumber};
        for (size_t i = 2; i < words.size(); ++i) {
            const size_t eq = words[i].find('=');
            if (eq == std::string::npos || eq == 0) {
                *error = "line " + std::to_string(lineNumber) + ": expected MACRO=VALUE";
                return false;
            }
            e.macros.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
        }
        archives->back().entries.push_back(e);
    }
    return true;
}

// Every variant of a name pattern: {MACRO:F-L} fields expanded, leftmost varying slowest.
bool Expand(const Entry& e, std::vector<Variant>* out, std::string* error) {
    const size_t open = e.pattern.find('{');
    if (open == std::string::npos) {
        out->push_back(Variant{e.pattern, e.macros});
        return true;
    }
    const size_t close = e.pattern.find('}', open);
    const size_t colon = e.pattern.find(':', open);
    if (close == std::string::npos || colon == std::string::npos || colon > close ||
        close - colon != 4 || e.pattern[colon + 2] != '-' || e.pattern[colon + 1] < '0' ||
        e.pattern[colon + 1] > '9' || e.pattern[colon + 3] < e.pattern[colon + 1] ||
        e.pattern[colon + 3] > '9') {
        *error = "line " + std::to_string(e.line) + ": a field must read {MACRO:F-L} with digits";
        return false;
    }
    const std::string macro = e.pattern.substr(open + 1, colon - open - 1);
    for (char d = e.pattern[colon + 1]; d <= e.pattern[colon + 3]; ++d) {
        Entry one = e;
        one.pattern = e.pattern.substr(0, open) + d + e.pattern.substr(close + 1);
        one.macros.emplace_back(macro, std::string(1, d));
        if (!Expand(one, out, error)) return false;
    }
    return true;
}

AssembleFunction BindAssembler() {
    const char* const dlls[] = {"d3dcompiler_47.dll", "d3dcompiler_43.dll"};
    for (const char* dll : dlls) {
        HMODULE module = LoadLibraryA(dll);
        if (module == nullptr) continue;
        auto f = reinterpret_cast<AssembleFunction>(
            reinterpret_cast<void*>(GetProcAddress(module, "D3DAssemble")));
        if (f != nullptr) return f;
    }
    return nullptr;
}

bool Assemble(AssembleFunction assemble, const std::string& sourcePath, const Variant& v,
              std::vector<unsigned char>* code, std::string* error) {
    std::string source;
    if (!ReadFile(sourcePath, &source)) {
        *error = "cannot read " + sourcePath;
        return false;
    }
    std::vector<D3D_SHADER_MACRO> defines;
    for (const auto& m : v.macros) defines.push_back(D3D_SHADER_MACRO{m.first.c_str(), m.second.c_str()});
    defines.push_back(D3D_SHADER_MACRO{nullptr, nullptr});
    ID3DBlob* blob = nullptr;
    ID3DBlob* messages = nullptr;
    const HRESULT hr = assemble(source.data(), source.size(), sourcePath.c_str(), defines.data(),
                                nullptr, 0, &blob, &messages);
    std::string text;
    if (messages != nullptr) {
        text.assign(static_cast<const char*>(messages->GetBufferPointer()),
                    messages->GetBufferSize());
        messages->Release();
    }
    if (FAILED(hr) || blob == nullptr) {
        if (blob != nullptr) blob->Release();
        *error = v.name + " from " + sourcePath + ": " + (text.empty() ? "assembly failed" : text);
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(blob->GetBufferPointer());
    code->assign(bytes, bytes + blob->GetBufferSize());
    blob->Release();
    return true;
}

void AppendArray(std::string* out, const char* name, const std::vector<unsigned char>& data) {
    char cell[8];
    *out += "alignas(4) const unsigned char ";
    *out += name;
    *out += "[] = {";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i % 16 == 0) *out += "\n   ";
        snprintf(cell, sizeof(cell), " %u,", static_cast<unsigned>(data[i]));
        *out += cell;
    }
    *out += "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: kvshaderbuild LIST SOURCES WORK OUTPUT.cpp\n");
        return 2;
    }
    const std::string listPath = argv[1];
    const std::string sources = argv[2];
    const std::string work = argv[3];
    const std::string outputPath = argv[4];

    std::string listText, error;
    std::vector<Archive> archives;
    if (!ReadFile(listPath, &listText)) {
        fprintf(stderr, "kvshaderbuild: cannot read %s\n", listPath.c_str());
        return 1;
    }
    if (!ParseList(listText, &archives, &error)) {
        fprintf(stderr, "kvshaderbuild: %s: %s\n", listPath.c_str(), error.c_str());
        return 1;
    }
    if (archives.size() != static_cast<size_t>(Kelvra::ShaderArchiveCount)) {
        fprintf(stderr, "kvshaderbuild: %s must list %d archives\n", listPath.c_str(),
                Kelvra::ShaderArchiveCount);
        return 1;
    }
    const AssembleFunction assemble = BindAssembler();
    if (assemble == nullptr) {
        fprintf(stderr, "kvshaderbuild: no D3DAssemble in d3dcompiler_47.dll or d3dcompiler_43.dll\n");
        return 1;
    }
    CreateDirectoryA(work.c_str(), nullptr);

    std::string output =
        "// Generated by kvshaderbuild from Library/Shaders at build time; do not edit.\n"
        "#include \"KvShaderCode.h\"\n\nnamespace Kelvra {\n\nnamespace {\n\n";
    std::vector<std::string> arrays;
    for (size_t a = 0; a < archives.size(); ++a) {
        const Archive& archive = archives[a];
        const std::string folder = work + "\\" + archive.name;
        const std::string packed = work + "\\" + archive.name + ".KVA";
        CreateDirectoryA(folder.c_str(), nullptr);
        size_t count = 0, codeBytes = 0;
        std::vector<std::string> written;
        for (const Entry& e : archive.entries) {
            std::vector<Variant> variants;
            if (!Expand(e, &variants, &error)) {
                fprintf(stderr, "kvshaderbuild: %s: %s\n", listPath.c_str(), error.c_str());
                return 1;
            }
            for (const Variant& v : variants) {
                for (const std::string& w : written) {
                    if (_stricmp(w.c_str(), v.name.c_str()) == 0) {
                        fprintf(stderr, "kvshaderbuild: %s is listed twice\n", v.name.c_str());
                        return 1;
                    }
                }
                written.push_back(v.name);
                std::vector<unsigned char> code;
                if (!Assemble(assemble, sources + "\\" + e.source, v, &code, &error)) {
                    fprintf(stderr, "kvshaderbuild: %s\n", error.c_str());
                    return 1;
                }
                if (!WriteFile(folder + "\\" + v.name, code.data(), code.size())) {
                    fprintf(stderr, "kvshaderbuild: cannot write %s\n", v.name.c_str());
                    return 1;
                }
                ++count;
                codeBytes += code.size();
            }
        }
        // Files of earlier runs that the list no longer names would be packed too.
        WIN32_FIND_DATAA found;
        HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
                bool listed = false;
                for (const std::string& w : written) listed |= _stricmp(w.c_str(), found.cFileName) == 0;
                if (!listed) DeleteFileA((folder + "\\" + found.cFileName).c_str());
            } while (FindNextFileA(find, &found));
            FindClose(find);
        }

        KvPack::PackOptions options;
        options.version = 6;
        options.compress = false;  // the whole archive is compressed as one block below
        options.keyString = Kelvra::kShaderArchiveKeyString;
        if (KvPack::PackFolder(folder, packed, options, &error) != 0) {
            fprintf(stderr, "kvshaderbuild: %s\n", error.c_str());
            return 1;
        }
        std::string image;
        std::vector<unsigned char> block;
        if (!ReadFile(packed, &image) ||
            !KvPack::CompressBlock(reinterpret_cast<const unsigned char*>(image.data()),
                                   image.size(), &block)) {
            fprintf(stderr, "kvshaderbuild: cannot compress %s\n", packed.c_str());
            return 1;
        }
        const std::string arrayName = "kArchive" + std::to_string(a);
        AppendArray(&output, arrayName.c_str(), block);
        output += "\n";
        arrays.push_back(arrayName);
        printf("kvshaderbuild: %s: %u shaders, %u bytes of code, archive %u bytes, embedded %u\n",
               archive.name.c_str(), static_cast<unsigned>(count), static_cast<unsigned>(codeBytes),
               static_cast<unsigned>(image.size()), static_cast<unsigned>(block.size()));
    }
    output += "}  // namespace\n\n"
              "const unsigned char* EmbeddedShaderArchive(int which, size_t* size) {\n"
              "    static const struct {\n"
              "        const unsigned char* block;\n"
              "        size_t bytes;\n"
              "    } kArchives[] = {\n";
    for (const std::string& name : arrays) {
        output += "        {" + name + ", sizeof(" + name + ")},\n";
    }
    output += "    };\n"
              "    const bool known = which >= 0 && which < ShaderArchiveCount;\n"
              "    if (size != nullptr) *size = known ? kArchives[which].bytes : 0;\n"
              "    return known ? kArchives[which].block : nullptr;\n"
              "}\n\n}  // namespace Kelvra\n";
    const std::string temporary = outputPath + ".new";
    if (!WriteFile(temporary, output.data(), output.size()) ||
        !MoveFileExA(temporary.c_str(), outputPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        fprintf(stderr, "kvshaderbuild: cannot write %s\n", outputPath.c_str());
        return 1;
    }
    return 0;
}
