/*
 * Decides from two registry values, already read, whether a manual proxy applies and which address
 * it has. The switch is tested first, then the server text is decoded, then its semicolon list is
 * searched for an https entry; a text without any "=" serves as a single address. Each exit
 * without a proxy carries one of the three reasons below.
 */
#include "RegistryProxy.h"

#include "core/text/Utf8.h"

#include <string>
#include <string_view>

namespace orvessa {
namespace {

constexpr std::string_view kNotEnabled = "代理未启用";
constexpr std::string_view kNoAddress = "无代理地址";
constexpr std::string_view kNoHttpsEntry = "未找到 HTTPS 代理";

bool proxyEnabled(const std::optional<RegistryValue>& value) {
    // The exact size is checked before the bytes are indexed.
    if (!value || value->data.size() != 4) return false;
    const auto& d = value->data;
    std::uint32_t number = 0;
    if (value->type == regtype::kDword) {
        // The top byte is widened to unsigned first, since as an int its high bit would land on
        // the sign. The bytes 01 00 00 00 give 1.
        number = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
    } else if (value->type == regtype::kDwordBigEndian) {
        number = (static_cast<std::uint32_t>(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
    } else {
        return false;
    }
    return number != 0;
}

std::optional<std::string> proxyServerText(const std::optional<RegistryValue>& value) {
    if (!value) return std::nullopt;
    if (value->type != regtype::kSz && value->type != regtype::kExpandSz && value->type != regtype::kMultiSz)
        return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(value->data.data()), value->data.size());
    std::string text = utf16ToUtf8(bytes, ByteOrder::LittleEndian); // an odd last byte is ignored
    // Stored strings usually carry their terminators; once these are gone, a value of nothing but
    // zeros counts as no address.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    if (value->type == regtype::kMultiSz) {
        // Zeros left inside separate the strings of a multi-string value. They become line breaks,
        // which the search for semicolons does not split at.
        for (char& c : text)
            if (c == '\0') c = '\n';
    }
    if (text.empty()) return std::nullopt;
    return text;
}

} // namespace

RegistryProxy proxyFromRegistryValues(const std::optional<RegistryValue>& proxyEnable,
                                      const std::optional<RegistryValue>& proxyServer) {
    if (!proxyEnabled(proxyEnable)) return RegistryProxy::none(std::string(kNotEnabled));
    const std::optional<std::string> text = proxyServerText(proxyServer);
    if (!text) return RegistryProxy::none(std::string(kNoAddress));

    // Views into text, which outlives it.
    std::optional<std::string_view> address;
    std::string_view rest = *text;
    while (true) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view piece = trimUnicodeWhiteSpace(rest.substr(0, semicolon));
        if ((piece.starts_with("https=") || piece.starts_with("HTTPS=")) && piece.size() > 6) {
            address = piece.substr(6);
            break;
        }
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    if (!address) {
        // One address for every protocol, taken as written.
        if (text->find('=') != std::string::npos) return RegistryProxy::none(std::string(kNoHttpsEntry));
        address = *text;
    }
    return RegistryProxy::found("http://" + std::string(*address));
}

} // namespace orvessa
