#include "shell/CommandBinding.h"

#include "core/Commands.h"
#include "core/ledger/UserSettings.h"

#include <string>

namespace orvessa::shell {

namespace {

bool isRemindSetting(std::string_view name, const nlohmann::json& args) {
    if (name != "set_setting" || !args.is_object()) return false;
    const auto key = args.find("key");
    const auto value = args.find("value");
    return key != args.end() && *key == kRemindOnLoginKey && value != args.end() && value->is_boolean();
}

// The login entry is made (or removed) first and the choice stored after: a choice is never stored that the desktop
// does not carry out. A store that fails takes the entry back.
Answer setRemindOnLogin(Shell& shell, const CommandTable& commands, const nlohmann::json& args,
                        const std::atomic<bool>& cancel) {
    const bool enabled = args["value"].get<bool>();
    if (std::optional<std::string> failure = shell.setStartAtLogin(enabled))
        return Answer::failure("保存设置失败: " + *failure);
    Answer answer = commands.call("set_setting", args, &cancel);
    if (!answer.ok()) shell.setStartAtLogin(!enabled);
    return answer;
}

} // namespace

void bindCommands(Shell& shell, const CommandTable& commands) {
    shell.setCommandHandler({
        [&commands](std::string_view name) { return commands.find(name); },
        [&shell, &commands](std::string_view name, const nlohmann::json& args, const std::atomic<bool>& cancel) {
            if (isRemindSetting(name, args)) return setRemindOnLogin(shell, commands, args, cancel);
            return commands.call(name, args, &cancel);
        },
        {"import_meters_file", "attach_certificate"},
        {"export_meters_file", "save_certificate", "export_change_log", "print_labels", "print_due_report",
         "export_due_report", "export_calendar"},
        {"open_certificate"},
    });
}

} // namespace orvessa::shell
