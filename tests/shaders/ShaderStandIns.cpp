// ShaderStandIns.cpp — stand-in shader archives for the native build (ShaderStandIns.h).

#include "ShaderStandIns.h"

#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Host/KvShaderCodeHost.h"
#include "KvPack.h"
#include "KvShaderCode.h"

namespace KvTest {

namespace {

namespace fs = std::filesystem;

// A list name with {MACRO:F-L} fields, expanded (leftmost field varying slowest).
void Expand(const std::string& pattern, std::vector<std::string>* out) {
    // A name with no brace is taken as it stands; otherwise only the first field is replaced here,
    // and the recursion expands any fields that remain.
    const size_t open = pattern.find('{');
    if (open == std::string::npos) {
        out->push_back(pattern);
        return;
    }
    const size_t close = pattern.find('}', open);
    const size_t colon = pattern.find(':', open);
    // The field must be well formed: the characters one and three places after the colon are the
    // first and last values. For example "ps_{A:0-1}_{B:0-2}.pso" gives ps_0_0, ps_0_1, ps_0_2,
    // then ps_1_0, and so on, so the leftmost field varies slowest.
    for (char d = pattern[colon + 1]; d <= pattern[colon + 3]; ++d) {
        Expand(pattern.substr(0, open) + d + pattern.substr(close + 1), out);
    }
}

std::vector<uint32_t> StandInCode(const std::string& name) {
    // Only a ".vso" ending makes vertex code; every other name gets the pixel version token.
    const bool vertex = name.size() > 4 && name.compare(name.size() - 4, 4, ".vso") == 0;
    std::vector<uint32_t> code;
    code.push_back(vertex ? 0xFFFE0200u : 0xFFFF0200u);
    // There is always at least one zero byte after the name, so StandInName can cut the name at
    // the first NUL. A 16-character name gets 5 words (4 zero bytes), and a 17-character name also
    // gets 5 words (3 zero bytes).
    const size_t words = name.size() / 4 + 1;
    // The low half is what StandInName checks, and the high half is the word count it reads back.
    code.push_back(0xFFFEu | static_cast<uint32_t>(words << 16));
    std::vector<uint32_t> text(words, 0);
    memcpy(text.data(), name.data(), name.size());
    code.insert(code.end(), text.begin(), text.end());
    // The end token follows the name, so the code is the version token, the comment token, the
    // name words and the end token.
    code.push_back(0x0000FFFFu);
    return code;
}

std::vector<unsigned char> Pack(const std::string& folder, const std::vector<std::string>& names,
                                const std::vector<std::string>& omit) {
    // Clearing the folder first stops files from an earlier call with a different omit list from
    // being packed.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const std::string& name : names) {
        bool left = false;
        // An omitted name is still in the names list; only its file is not written.
        for (const std::string& o : omit) left |= o == name;
        if (left) continue;
        const std::vector<uint32_t> code = StandInCode(name);
        std::ofstream(folder + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(code.data()),
                   static_cast<std::streamsize>(code.size() * 4));
    }
    // The archive file sits beside the folder, and any old copy is removed before packing.
    const std::string archive = folder + ".KVA";
    fs::remove(archive);
    KvPack::PackOptions options;
    options.compress = false;
    options.keyString = Kelvra::kShaderArchiveKeyString;
    std::string error;
    // Packing is uncompressed with the shader archive key; the whole archive image is then
    // compressed as one block below. On failure an empty block is returned, which the tests check
    // for.
    if (KvPack::PackFolder(folder, archive, options, &error) != 0) return {};
    std::ifstream in(archive, std::ios::binary);
    const std::vector<unsigned char> image((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    std::vector<unsigned char> block;
    KvPack::CompressBlock(image.data(), image.size(), &block);
    return block;
}

}  // namespace

StandInArchives MakeStandInArchives(const std::vector<std::string>& omit) {
    StandInArchives a;
    // The list path is fixed at build time; if the file cannot be opened, both name lists stay
    // empty.
    std::ifstream list(std::string(KELVRA_TOP) + "/Library/Shaders/Shaders.list");
    std::string line;
    std::vector<std::string>* names = nullptr;
    while (std::getline(list, line)) {
        std::istringstream words(line);
        std::string first;
        // Blank lines and lines whose first word starts with '#' are skipped, and only the first
        // word of any line is used.
        if (!(words >> first) || first[0] == '#') continue;
        if (first == "[Shader]") {
            names = &a.basicNames;
        } else if (first == "[FilterShader]") {
            names = &a.filterNames;
        } else if (names != nullptr) {
            // Names that come before any section header have no target list and are dropped.
            Expand(first, names);
        }
    }
    // Each call packs into the same two folders in the current directory, so a new call replaces
    // the files of the last one.
    a.basic = Pack("StandInShader", a.basicNames, omit);
    a.filter = Pack("StandInFilterShader", a.filterNames, omit);
    return a;
}

void InstallStandInArchives(const StandInArchives* archives) {
    if (archives == nullptr) {
        Kelvra::HostSetShaderArchives(nullptr, 0, nullptr, 0);
        return;
    }
    // Only pointers into the vectors are passed, so the archives must not be changed or destroyed
    // while the library may read them.
    Kelvra::HostSetShaderArchives(archives->basic.data(), archives->basic.size(),
                                  archives->filter.data(), archives->filter.size());
}

std::string StandInName(const uint32_t* code) {
    if (code == nullptr || (code[1] & 0xFFFFu) != 0xFFFEu) return "";
    const size_t words = code[1] >> 16;
    // The word count from the high half of the token sets how many bytes are read; the zero
    // padding added by StandInCode is then cut off.
    std::string name(reinterpret_cast<const char*>(code + 2), words * 4);
    return name.substr(0, name.find('\0'));
}

}  // namespace KvTest
