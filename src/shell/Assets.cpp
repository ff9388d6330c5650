/*
 * Looks files up by key among the embedded ones, unpacks their Brotli data and returns it as an
 * owned string. findAsset adds the content type and policy for a request path, while bridgeScript
 * and windowIconPng ask for fixed keys and throw when these are absent. Nothing is cached, so each
 * call decompresses again.
 */
#include "shell/Assets.h"

#include "shell/EmbeddedFiles.h"

#include <brotli/decode.h>

#include <stdexcept>

namespace orvessa::shell {

namespace {

std::string_view contentTypeOf(std::string_view path) {
    const auto dot = path.rfind('.');
    // Only the text after the last dot counts, compared case-sensitively: "/a.min.js" gives "js",
    // while "/A.JS" ends as application/octet-stream.
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (ext == "html") return "text/html";
    if (ext == "css") return "text/css";
    if (ext == "js") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "png") return "image/png";
    if (ext == "svg") return "image/svg+xml";
    return "application/octet-stream";
}

const EmbeddedFile* find(std::string_view key) {
    for (const EmbeddedFile& file : embeddedFiles()) {
        if (key == file.key) return &file;
    }
    return nullptr;
}

std::string decompress(const EmbeddedFile& file) {
    // The recorded size is the whole output buffer: longer data makes the decoder fail, and
    // shorter data shows in outSize, which the decoder overwrites with the count written.
    std::string out(file.size, '\0');
    size_t outSize = out.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &outSize,
                                                               reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || outSize != file.size) {
        throw std::runtime_error(std::string("embedded file does not decompress: ") + file.key);
    }
    return out;
}

} // namespace

std::optional<Asset> findAsset(std::string_view path) {
    // Internal files have keys without a leading slash, so no request path reaches them.
    if (path.empty() || path.front() != '/') return std::nullopt;
    const EmbeddedFile* file = find(path);
    if (!file) return std::nullopt;
    const std::string_view type = contentTypeOf(path);
    return Asset{decompress(*file), type, type == "text/html" ? kPagePolicy : std::string_view()};
}

std::string bridgeScript(std::string_view post) {
    const EmbeddedFile* file = find("host/bridge.js");
    if (!file) throw std::runtime_error("bridge script not embedded");
    // The file is one function expression; the newline ends its comments.
    std::string script = "(" + decompress(*file) + "\n)(";
    // With `post` as "p" the script ends in ")(p);", so the function is called at once with p as
    // its argument.
    script += post;
    script += ");";
    return script;
}

std::string windowIconPng() {
    const EmbeddedFile* file = find("window-icon.png");
    if (!file) throw std::runtime_error("window icon not embedded");
    return decompress(*file);
}

} // namespace orvessa::shell
