#include "shell/CommandBinding.h"

#include "core/Commands.h"

namespace orvessa::shell {

void bindCommands(Shell& shell, const CommandTable& commands) {
    shell.setCommandHandler({
        [&commands](std::string_view name) { return commands.find(name); },
        [&commands](std::string_view name, const nlohmann::json& args, const std::atomic<bool>& cancel) {
            return commands.call(name, args, &cancel);
        },
        {"import_meters_file", "attach_certificate"},
        {"export_meters_file", "save_certificate", "export_change_log", "print_labels", "print_due_report",
         "export_due_report", "export_calendar"},
        {"open_certificate"},
    });
}

} // namespace orvessa::shell
