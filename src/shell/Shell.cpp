#include "shell/Shell.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

namespace orvessa::shell {

namespace {

constexpr std::string_view kOpenDialog = "shell.open_dialog";
constexpr std::string_view kSaveDialog = "shell.save_dialog";
constexpr std::string_view kReadFile = "shell.read_file";

// Results above this size travel as a fetch of the app's own scheme instead of inside the reply.
constexpr std::size_t kInlineReplyLimit = 1u << 20;

using nlohmann::json;

std::string rejection(std::string_view message) {
    std::string reply = "e";
    reply += message;
    return reply;
}

/// An argument error, with the same wording as the command table's.
struct ArgumentError {
    std::string message;
};

[[noreturn]] void missing(std::string_view command, std::string_view key) {
    throw ArgumentError{"命令 " + std::string(command) + " 缺少参数 " + std::string(key)};
}

[[noreturn]] void wrongType(std::string_view command, std::string_view key, std::string_view expected) {
    throw ArgumentError{"命令 " + std::string(command) + " 的参数 " + std::string(key) + " 无效: 应为" +
                        std::string(expected)};
}

std::string stringArg(const json& args, std::string_view command, const char* key) {
    const auto it = args.find(key);
    if (it == args.end()) missing(command, key);
    if (!it->is_string()) wrongType(command, key, "字符串");
    return it->get<std::string>();
}

std::vector<FileFilter> filtersArg(const json& args, std::string_view command) {
    std::vector<FileFilter> filters;
    const auto it = args.find("filters");
    if (it == args.end() || it->is_null()) return filters;
    if (!it->is_array()) wrongType(command, "filters", "数组");
    for (const json& item : *it) {
        if (!item.is_object()) wrongType(command, "filters", "对象数组");
        FileFilter filter;
        filter.name = stringArg(item, command, "name");
        const auto exts = item.find("extensions");
        if (exts == item.end()) missing(command, "extensions");
        if (!exts->is_array()) wrongType(command, "extensions", "字符串数组");
        for (const json& ext : *exts) {
            if (!ext.is_string()) wrongType(command, "extensions", "字符串数组");
            filter.extensions.push_back(ext.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

bool boolArg(const json& args, std::string_view command, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return false;
    if (!it->is_boolean()) wrongType(command, key, "布尔值");
    return it->get<bool>();
}

std::string newToken() {
    static std::random_device source;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 8; ++i) {
        const unsigned word = source();
        for (int shift = 0; shift < 16; shift += 4)
            token += kHex[(word >> shift) & 0xF];
    }
    return token;
}

std::string errnoText(int error) {
    std::array<char, 256> buffer{};
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(error, buffer.data(), buffer.size());
    return text ? text : "unknown error";
}

/// Reads a whole file into bytes; answers 0 or the errno of the failure.
int readWholeFile(const std::string& path, std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return errno;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(file, &std::fclose);
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(path, sizeError);
    bytes.resize(sizeError ? 0 : static_cast<std::size_t>(size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) bytes.resize(bytes.size() + 65536); // grown while being read
        const std::size_t got = std::fread(bytes.data() + filled, 1, bytes.size() - filled, file);
        filled += got;
        if (got == 0) break;
    }
    const int error = std::ferror(file) ? (errno ? errno : EIO) : 0;
    bytes.resize(filled);
    return error;
}

} // namespace

void Shell::receive(std::string_view message, Responder respond) noexcept {
    try {
        json call = json::parse(message, nullptr, false);
        if (!call.is_object() || !call.contains("name") || !call["name"].is_string()) {
            respond(rejection("调用格式错误: 缺少命令名"));
            return;
        }
        const std::string name = call["name"].get<std::string>();
        json args = call.contains("args") ? std::move(call["args"]) : json::object();
        if (args.is_null()) args = json::object();
        if (name.rfind("shell.", 0) == 0) {
            callFacility(name, args, respond);
        } else {
            callCommand(name, args, respond);
        }
    } catch (const std::exception& e) {
        respond(rejection(std::string("内部错误: ") + e.what()));
    } catch (...) {
        respond(rejection("内部错误"));
    }
}

void Shell::callCommand(std::string_view name, const json& args, const Responder& respond) {
    const std::optional<RunOn> where = m_handler.find ? m_handler.find(name) : std::nullopt;
    if (!where) {
        respond(rejection("未找到命令: " + std::string(name)));
        return;
    }
    if (*where == RunOn::EventLoop) {
        respond(resultReply(m_handler.call(name, args)));
        return;
    }
    ++m_pending;
    struct Undo { // the task never started (no thread could be made): it is not pending
        std::atomic<std::size_t>& pending;
        bool armed = true;
        ~Undo() {
            if (armed) --pending;
        }
    } undo{m_pending};
    spawnImpl([this, handler = m_handler, command = std::string(name), args, respond] {
        // The answer is written as text here, off the event loop, which then only hands it over.
        Answer answer = Answer::success();
        try {
            answer = handler.call(command, args);
            if (answer.ok()) answer = Answer::successText(answer.resultText());
        } catch (const std::exception& e) {
            answer = Answer::failure(std::string("内部错误: ") + e.what());
        }
        dispatch([this, answer = std::move(answer), respond] {
            respond(resultReply(answer));
            --m_pending;
        });
    });
    undo.armed = false;
}

void Shell::callFacility(std::string_view name, const json& args, const Responder& respond) {
    const bool dialog = name == kOpenDialog || name == kSaveDialog;
    if ((dialog && !m_dialogsEnabled) || (name == kReadFile && !m_fileReadEnabled) || (!dialog && name != kReadFile)) {
        respond(rejection("未找到命令: " + std::string(name)));
        return;
    }
    if (!args.is_object()) {
        respond(rejection("命令 " + std::string(name) + " 的参数应为对象"));
        return;
    }
    try {
        if (name == kOpenDialog) {
            OpenDialogOptions options{filtersArg(args, name), boolArg(args, name, "multiple")};
            const bool multiple = options.multiple;
            openDialogImpl(options, [this, multiple, respond](std::vector<std::string> paths) {
                m_picked.insert(paths.begin(), paths.end());
                json result = nullptr;
                if (!paths.empty()) result = multiple ? json(paths) : json(paths.front());
                respond("r" + result.dump(-1, ' ', false, json::error_handler_t::replace));
            });
        } else if (name == kSaveDialog) {
            SaveDialogOptions options;
            if (args.contains("defaultPath") && !args["defaultPath"].is_null()) {
                options.defaultPath = stringArg(args, name, "defaultPath");
            }
            options.filters = filtersArg(args, name);
            saveDialogImpl(options, [respond](std::optional<std::string> path) {
                const json result = path ? json(*path) : json(nullptr);
                respond("r" + result.dump(-1, ' ', false, json::error_handler_t::replace));
            });
        } else {
            const std::string path = stringArg(args, name, "path");
            if (!m_picked.contains(path)) {
                respond(rejection("读取文件被拒绝: 只能读取在打开文件对话框中选择的文件"));
                return;
            }
            std::string bytes;
            if (const int error = readWholeFile(path, bytes)) {
                respond(rejection("读取文件失败: " + errnoText(error)));
                return;
            }
            respond("b" + storePayload(std::move(bytes)));
        }
    } catch (const ArgumentError& e) {
        respond(rejection(e.message));
    }
}

std::string Shell::resultReply(const Answer& answer) {
    if (!answer.ok()) return rejection(answer.message());
    std::string text = answer.resultText();
    if (text.size() > kInlineReplyLimit) return "j" + storePayload(std::move(text));
    return "r" + text;
}

std::string Shell::storePayload(std::string bytes) {
    std::string token = newToken();
    m_payloads.emplace(token, std::move(bytes));
    return token;
}

std::optional<std::string> Shell::takePayload(std::string_view token) {
    const auto it = m_payloads.find(token);
    if (it == m_payloads.end()) return std::nullopt;
    std::string bytes = std::move(it->second);
    m_payloads.erase(it);
    return bytes;
}

} // namespace orvessa::shell
