// Build-time tool: compresses files with Brotli and writes them as a C++ source of byte arrays.
// Usage: embed_assets OUTPUT.cpp KEY=FILE [KEY=FILE ...]
// Keys starting with "/" are the page files the web view may request; other keys are internal (the window icon).

#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    size_t outSize = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &outSize,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("Brotli compression failed");
    }
    out.resize(outSize);
    return out;
}

std::string cString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: embed_assets OUTPUT.cpp KEY=FILE [KEY=FILE ...]\n";
        return 2;
    }
    try {
        std::ostringstream arrays;
        std::ostringstream table;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            const auto eq = arg.find('=');
            if (eq == std::string::npos || eq == 0) throw std::runtime_error("expected KEY=FILE, got " + arg);
            const std::string key = arg.substr(0, eq);
            const std::string data = readFile(arg.substr(eq + 1));
            const std::string packed = compress(data);
            arrays << "const unsigned char kData" << i << "[] = {";
            for (size_t j = 0; j < packed.size(); ++j) {
                if (j % 24 == 0) arrays << "\n";
                arrays << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
            }
            arrays << "\n};\n";
            table << "    {" << cString(key) << ", {kData" << i << ", sizeof kData" << i << "}, " << data.size()
                  << "u},\n";
        }
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out << "// Generated at build time by tools/embed_assets.cpp; do not edit.\n"
               "#include \"shell/EmbeddedFiles.h\"\n\n"
               "namespace orvessa::shell {\nnamespace {\n"
            << arrays.str() << "const EmbeddedFile kFiles[] = {\n"
            << table.str()
            << "};\n} // namespace\n\n"
               "std::span<const EmbeddedFile> embeddedFiles() { return kFiles; }\n\n"
               "} // namespace orvessa::shell\n";
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
