#include "shell/Shell.h"

#include "core/CommandArgs.h"
#include "core/platform/Platform.h"
#include "core/text/Text.h"

#include <algorithm>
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
constexpr std::string_view kPrint = "shell.print";
constexpr std::string_view kReadRefused = "读取文件被拒绝: 只能读取在打开文件对话框中选择的文件";
constexpr std::string_view kWriteRefused = "写入文件被拒绝: 只能写入在保存文件对话框中选择的文件";

// Results above this size travel as a fetch of the app's own scheme instead of inside the reply.
constexpr std::size_t kInlineReplyLimit = 1u << 20;

using nlohmann::json;

std::string rejection(std::string_view message) {
    std::string reply = "e";
    reply += message;
    return reply;
}

/// The filters of a file dialog; absent or null means none.
std::vector<FileFilter> filtersArg(const CommandArgs& in, const std::string& command) {
    std::vector<FileFilter> filters;
    const std::optional<const json*> list = in.readOptional("filters", [](const json& v) {
        if (!v.is_array()) throw Error("应为数组");
        for (const json& item : v)
            if (!item.is_object()) throw Error("应为对象数组");
        return &v;
    });
    if (!list) return filters;
    for (const json& item : **list) {
        const CommandArgs field(command, item);
        FileFilter filter;
        filter.name = field.text("name");
        filter.extensions = field.read("extensions", [](const json& v) {
            if (!v.is_array()) throw Error("应为字符串数组");
            std::vector<std::string> extensions;
            for (const json& extension : v) {
                if (!extension.is_string()) throw Error("应为字符串数组");
                extensions.push_back(extension.get<std::string>());
            }
            return extensions;
        });
        filters.push_back(std::move(filter));
    }
    return filters;
}

/// An optional flag; absent or null means false.
bool flagArg(const CommandArgs& in, const char* key) {
    return in
        .readOptional(key,
                      [](const json& v) {
                          if (!v.is_boolean()) throw Error("应为布尔值");
                          return v.get<bool>();
                      })
        .value_or(false);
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

void Shell::receive(std::string_view message, const Responder& respond) noexcept {
    if (m_firstCall) {
        const std::function<void()> firstCall = std::move(m_firstCall);
        m_firstCall = nullptr;
        try {
            firstCall();
        } catch (...) {
            // The call is served all the same.
        }
    }
    try {
        // A call with a great deal in it (import_meters with its records) is parsed off the event loop: a message of
        // megabytes takes hundreds of ms to parse, and the window would freeze meanwhile.
        if (message.size() >= kParseAsideBytes) {
            parseAside(std::string(message), respond);
            return;
        }
        json call;
        try {
            call = json::parse(message);
        } catch (const json::parse_error& e) {
            respond(rejection(notJson(e)));
            return;
        }
        route(std::move(call), respond);
    } catch (const std::exception& e) {
        respond(rejection(std::string("内部错误: ") + e.what()));
    } catch (...) {
        respond(rejection("内部错误"));
    }
}

std::string Shell::notJson(const std::exception& e) {
    return std::string("调用格式错误: 消息不是有效的 JSON: ") + e.what();
}

void Shell::route(json call, const Responder& respond) {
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
}

void Shell::parseAside(std::string message, const Responder& respond) {
    const std::uint64_t id = ++m_lastTask;
    std::jthread& parser = m_parsers[id];
    try {
        parser =
            std::jthread([this, id, message = std::move(message), respond, alive = std::weak_ptr<Shell*>(m_alive)] {
                auto call = std::make_shared<json>();
                std::string failure;
                try {
                    *call = json::parse(message);
                } catch (const json::parse_error& e) {
                    failure = notJson(e);
                } catch (const std::exception& e) {
                    failure = std::string("内部错误: ") + e.what();
                }
                try {
                    dispatch([alive, id, call, failure = std::move(failure), respond] {
                        const std::shared_ptr<Shell*> shell = alive.lock();
                        if (!shell) return;
                        (*shell)->m_parsers.erase(id); // joined there: it has only its return left
                        try {
                            if (failure.empty())
                                (*shell)->route(std::move(*call), respond);
                            else
                                respond(rejection(failure));
                        } catch (const std::exception& e) {
                            respond(rejection(std::string("内部错误: ") + e.what()));
                        } catch (...) {
                            respond(rejection("内部错误"));
                        }
                    });
                } catch (...) {
                    // Out of memory: the call stays unanswered, as when the window closes; the thread is joined at the
                    // end.
                }
            });
    } catch (...) {
        m_parsers.erase(id);
        throw; // answered by receive()
    }
}

Shell::~Shell() {
    stopTasks();
}

int Shell::run(const WindowConfig& config) {
    struct Stop { // also when the loop could not start
        Shell& shell;
        ~Stop() { shell.stopTasks(); }
    } stop{*this};
    return runImpl(config);
}

void Shell::callCommand(std::string_view name, const json& args, const Responder& respond) {
    const std::optional<CommandThread> where = m_handler.find ? m_handler.find(name) : std::nullopt;
    if (!where) {
        respond(rejection("未找到命令: " + std::string(name)));
        return;
    }
    // A path that is not a string is left to the command, which names the argument in its refusal.
    const auto allowed = [&](const std::vector<std::string>& commands,
                             const std::set<std::string, std::less<>>& paths) {
        if (std::find(commands.begin(), commands.end(), name) == commands.end()) return true;
        const auto path = args.is_object() ? args.find("path") : args.end();
        return path == args.end() || !path->is_string() || paths.contains(path->get_ref<const std::string&>());
    };
    if (!allowed(m_handler.pickedFileCommands, m_picked)) {
        respond(rejection(kReadRefused));
        return;
    }
    if (!allowed(m_handler.chosenFileCommands, m_chosen)) {
        respond(rejection(kWriteRefused));
        return;
    }
    if (*where == CommandThread::EventLoop) {
        const std::atomic<bool> never{false};
        const Answer answer = m_handler.call(name, args, never);
        respond(answer.ok() ? reply(true, answer.resultText()) : reply(false, answer.message()));
        return;
    }
    startTask(name, args, respond);
}

void Shell::startTask(std::string_view name, const json& args, const Responder& respond) {
    for (auto& [id, task] : m_tasks) {
        if (task.command == name && task.args == args) { // the running one answers this call too
            task.waiting.push_back(respond);
            return;
        }
    }
    const std::uint64_t id = ++m_lastTask;
    const auto entry = m_tasks.emplace(id, Task{std::string(name), args, {}, {respond}}).first;
    ++m_running;
    struct Undo { // no thread could be made: the call is answered with the failure by receive()
        std::map<std::uint64_t, Task>& tasks;
        std::map<std::uint64_t, Task>::iterator entry;
        std::atomic<int>& running;
        bool armed = true;
        ~Undo() {
            if (!armed) return;
            tasks.erase(entry);
            --running;
        }
    } undo{m_tasks, entry, m_running};
    // The worker sees no reply object: it hands back the answer as text, and the event loop replies.
    entry->second.worker = std::thread(
        [this, id, handler = m_handler, command = std::string(name), args, alive = std::weak_ptr<Shell*>(m_alive)] {
            bool ok = false;
            std::string text;
            try {
                const Answer answer = handler.call(command, args, m_cancel);
                ok = answer.ok();
                text = ok ? answer.resultText() : answer.message();
            } catch (const std::exception& e) {
                text = std::string("内部错误: ") + e.what();
            } catch (...) {
                text = "内部错误";
            }
            try {
                dispatch([alive, id, ok, text = std::move(text)] {
                    if (const std::shared_ptr<Shell*> shell = alive.lock()) (*shell)->finishTask(id, ok, text);
                });
            } catch (...) {
                // Out of memory: the calls stay unanswered, as when the window closes; the thread is joined at the end.
            }
            // The last of a burst gives the freed memory back: the idle process would otherwise keep the peak of the
            // largest job so far (an import's rows, an export's buffers) in this thread's arena.
            if (--m_running == 0) platform::releaseFreeMemory();
        });
    undo.armed = false;
}

void Shell::finishTask(std::uint64_t id, bool ok, std::string text) {
    auto node = m_tasks.extract(id);
    if (node.empty()) return; // stopped meanwhile
    Task& task = node.mapped();
    task.worker.join(); // it has only its return left
    const std::vector<std::string>& opened = m_handler.openedFileCommands;
    if (ok && std::find(opened.begin(), opened.end(), task.command) != opened.end()) {
        const json path = json::parse(text, nullptr, false);
        const std::optional<std::string> failure =
            path.is_string() ? openFileImpl(path.get<std::string>()) : std::optional<std::string>("无效的文件路径");
        if (failure) {
            ok = false;
            text = "打开文件失败: " + *failure;
        } else {
            text = "null";
        }
    }
    for (const Responder& respond : task.waiting) {
        try {
            respond(reply(ok, text)); // a token is handed out once, so each call gets its own reply
        } catch (...) {
            // This call stays unanswered; the others are still answered.
        }
    }
}

void Shell::stopTasks() noexcept {
    m_cancel = true;
    m_parsers.clear(); // each joins; the calls they parsed stay unanswered
    for (auto& [id, task] : m_tasks) {
        if (task.worker.joinable()) task.worker.join();
    }
    m_tasks.clear(); // the replies are dropped here, on the event-loop thread, unanswered
}

void Shell::callFacility(std::string_view name, const json& args, const Responder& respond) {
    if (name == kPrint && m_printSource) {
        print(args, respond);
        return;
    }
    const bool dialog = name == kOpenDialog || name == kSaveDialog;
    if ((dialog && !m_dialogsEnabled) || (name == kReadFile && !m_fileReadEnabled) || (!dialog && name != kReadFile)) {
        respond(rejection("未找到命令: " + std::string(name)));
        return;
    }
    const std::string command(name);
    const CommandArgs in(command, args);
    try {
        if (name == kOpenDialog) {
            OpenDialogOptions options;
            options.filters = filtersArg(in, command);
            options.multiple = flagArg(in, "multiple");
            const bool multiple = options.multiple;
            openDialogImpl(options, [this, multiple, respond](std::vector<std::string> paths) {
                m_picked.insert(paths.begin(), paths.end());
                json result = nullptr;
                if (!paths.empty()) result = multiple ? json(paths) : json(paths.front());
                respond("r" + result.dump(-1, ' ', false, json::error_handler_t::replace));
            });
        } else if (name == kSaveDialog) {
            SaveDialogOptions options;
            options.defaultPath = in.readOptional("defaultPath", CommandArgs::readString).value_or("");
            options.filters = filtersArg(in, command);
            saveDialogImpl(options, [this, respond](std::optional<std::string> path) {
                if (path) m_chosen.insert(*path);
                const json result = path ? json(*path) : json(nullptr);
                respond("r" + result.dump(-1, ' ', false, json::error_handler_t::replace));
            });
        } else {
            const std::string path = in.text("path");
            if (!m_picked.contains(path)) {
                respond(rejection(kReadRefused));
                return;
            }
            std::string bytes;
            if (const int error = readWholeFile(path, bytes)) {
                respond(rejection("读取文件失败: " + errnoText(error)));
                return;
            }
            respond("b" + storePayload(std::move(bytes)));
        }
    } catch (const Error& e) {
        respond(rejection(e.what()));
    }
}

void Shell::print(const json& args, const Responder& respond) {
    PrintDocument document;
    try {
        document = m_printSource(args);
    } catch (const Error& e) {
        respond(rejection(e.what()));
        return;
    }
    printImpl(std::move(document), [respond](std::optional<std::string> failure, bool printed) {
        respond(failure ? rejection("打印失败: " + *failure) : std::string(printed ? "rtrue" : "rfalse"));
    });
}

void Shell::sendPageEvent(const std::string& name) {
    if (!m_pageReady) {
        m_heldEvents.push_back(name);
        return;
    }
    evalImpl("window.dispatchEvent(new CustomEvent('orvessa-shell', { detail: " +
             json(name).dump(-1, ' ', true, json::error_handler_t::replace) + " }));");
}

void Shell::pageReady() {
    m_pageReady = true;
    std::vector<std::string> held;
    held.swap(m_heldEvents);
    for (const std::string& name : held)
        sendPageEvent(name);
}

std::string Shell::reply(bool ok, std::string text) {
    if (!ok) return rejection(text);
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
