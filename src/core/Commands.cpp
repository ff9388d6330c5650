#include "Commands.h"

#include "DbState.h"
#include "ExportWriter.h"
#include "Ledger.h"
#include "Password.h"
#include "Records.h"
#include "update/UpdateCheck.h"

#include <mutex>

namespace orvessa {

using nlohmann::json;

namespace {

enum class Command {
    GetMeters,
    AddMeter,
    UpdateMeter,
    DeleteMeter,
    ImportMeters,
    VerifyPassword,
    UpdatePassword,
    SaveExportFile,
    GetAppVersion,
    CheckUpdate,
};

struct Entry {
    std::string_view name;
    Command command;
    CommandThread thread;
};

constexpr Entry kTable[] = {
    {"get_meters", Command::GetMeters, CommandThread::EventLoop},
    {"add_meter", Command::AddMeter, CommandThread::EventLoop},
    {"update_meter", Command::UpdateMeter, CommandThread::EventLoop},
    {"delete_meter", Command::DeleteMeter, CommandThread::EventLoop},
    {"import_meters", Command::ImportMeters, CommandThread::EventLoop},
    {"verify_password", Command::VerifyPassword, CommandThread::EventLoop},
    {"update_password", Command::UpdatePassword, CommandThread::EventLoop},
    {"save_export_file", Command::SaveExportFile, CommandThread::EventLoop},
    {"get_app_version", Command::GetAppVersion, CommandThread::EventLoop},
    {"check_update", Command::CheckUpdate, CommandThread::Background},
};

const Entry* lookup(std::string_view name) {
    for (const Entry& entry : kTable)
        if (entry.name == name) return &entry;
    return nullptr;
}

/// Reads one command's arguments; every failure is an ArgError holding the whole message for the page.
class Arguments {
public:
    Arguments(std::string_view command, const json& args) : m_command(command), m_args(args) {}

    template <typename Reader> auto read(const char* key, Reader reader) const {
        // A call without an argument object reads as one without keys.
        if (!m_args.is_null() && !m_args.is_object()) throw ArgError("命令 " + m_command + " 的参数应为对象");
        const json* value = find(key);
        if (!value) throw ArgError("命令 " + m_command + " 缺少参数 " + key);
        try {
            return reader(*value);
        } catch (const ArgError& e) {
            throw ArgError("命令 " + m_command + " 的参数 " + key + " 无效: " + e.what());
        }
    }

    std::string text(const char* key) const {
        return read(key, [](const json& v) {
            if (!v.is_string()) throw ArgError("应为字符串");
            return v.get<std::string>();
        });
    }

    std::int64_t integer(const char* key) const { return read(key, readInt64); }

private:
    const json* find(const char* key) const {
        if (!m_args.is_object()) return nullptr;
        const auto it = m_args.find(key);
        return it == m_args.end() ? nullptr : &*it;
    }

    std::string m_command;
    const json& m_args;
};

} // namespace

CommandTable::CommandTable(DbState& state, AppSettings settings) : m_state(state), m_settings(std::move(settings)) {}

std::optional<CommandThread> CommandTable::find(std::string_view name) const {
    const Entry* entry = lookup(name);
    if (!entry) return std::nullopt;
    return entry->thread;
}

Answer CommandTable::call(std::string_view name, const json& args) const noexcept {
    try {
        const Entry* entry = lookup(name);
        if (!entry) return Answer::failure("未找到命令: " + std::string(name));
        const Arguments in(entry->name, args);
        // Arguments are read in full before the lock is taken: a bad argument never waits on the database.
        switch (entry->command) {
        case Command::GetMeters: {
            const QueryParams params = in.read("params", readQueryParams);
            std::lock_guard lock(m_state.mutex);
            return getMeters(m_state.db, params);
        }
        case Command::AddMeter: {
            const MeterInput data = in.read("data", readMeterInput);
            std::lock_guard lock(m_state.mutex);
            return addMeter(m_state.db, data);
        }
        case Command::UpdateMeter: {
            const std::int64_t id = in.integer("id");
            const MeterInput data = in.read("data", readMeterInput);
            std::lock_guard lock(m_state.mutex);
            return updateMeter(m_state.db, id, data);
        }
        case Command::DeleteMeter: {
            const std::int64_t id = in.integer("id");
            std::lock_guard lock(m_state.mutex);
            return deleteMeter(m_state.db, id);
        }
        case Command::ImportMeters: {
            const std::vector<MeterInput> list = in.read("dataList", readMeterInputList);
            std::lock_guard lock(m_state.mutex);
            return importMeters(m_state.db, list);
        }
        case Command::VerifyPassword: {
            const std::string pwd = in.text("pwd");
            std::lock_guard lock(m_state.mutex);
            return Answer::success(verifyPassword(m_state.db, pwd, m_settings.initialPassword));
        }
        case Command::UpdatePassword: {
            const std::string oldPwd = in.text("oldPwd");
            const std::string newPwd = in.text("newPwd");
            std::lock_guard lock(m_state.mutex);
            return updatePassword(m_state.db, oldPwd, newPwd, m_settings.initialPassword);
        }
        case Command::SaveExportFile: {
            const std::string path = in.text("path");
            const std::string contents = in.text("contents");
            return saveExportFile(path, contents);
        }
        case Command::GetAppVersion:
            return Answer::success(m_settings.version);
        case Command::CheckUpdate:
            return checkUpdate(m_settings.updateHost);
        }
        return Answer::failure("未找到命令: " + std::string(name));
    } catch (const ArgError& e) {
        return Answer::failure(e.what());
    } catch (const std::exception& e) {
        return Answer::failure(std::string("命令执行失败: ") + e.what());
    } catch (...) {
        return Answer::failure("命令执行失败: unknown error");
    }
}

} // namespace orvessa
