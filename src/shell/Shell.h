#pragma once

#include "core/Answer.h"
#include "core/CommandThread.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct _cairo cairo_t; // NOLINT(bugprone-reserved-identifier): cairo's own name, declared ahead

namespace orvessa::shell {

/// The shell cannot start: no display, no usable web view. what() is the shell's own text.
class ShellError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The application's commands as the bridge reaches them.
struct CommandHandler {
    /// Where the named command runs, or nullopt when no command has that name.
    std::function<std::optional<CommandThread>(std::string_view name)> find;
    /// Runs a command that find() knows. Must not throw. Background commands are called off the event loop, and
    /// should end early once `cancel` is set (the shell sets it when the window has closed).
    std::function<Answer(std::string_view name, const nlohmann::json& args, const std::atomic<bool>& cancel)> call;
    /// Commands that read the file named by their `path` argument: the shell lets only a file picked in the open
    /// dialog during this run through, as for its own whole-file read.
    std::vector<std::string> pickedFileCommands;
    /// Commands that write the file named by their `path` argument: the shell lets only a path chosen in the save
    /// dialog during this run through.
    std::vector<std::string> chosenFileCommands;
    /// Background commands whose answer is the path of a file for the system's default application: the shell opens it
    /// there and answers the page null, so the page never names a file to open.
    std::vector<std::string> openedFileCommands;
};

/// The one window.
struct WindowConfig {
    std::string label = "main";
    std::string title = "Orvessa";
    int width = 1400; // inner size, logical pixels
    int height = 900;
    bool minimized = false; // started at login to give the reminder: the window starts iconified
};

/// Whether the process was started minimised: the flag the login entry puts on its command line.
inline constexpr std::string_view kMinimizedFlag = "--minimized";

/// A document for the system's print dialog: pages of one size, each drawn when the dialog asks for it.
struct PrintDocument {
    std::string title; // the print job's name
    double pageWidthMm = 0;
    double pageHeightMm = 0;
    std::int64_t pages = 0;
    /// Draws page `index` (from 0) on `cr`, in points from the paper's top-left corner. @throw Error
    std::function<void(cairo_t* cr, std::int64_t index)> drawPage;
};

/// Makes the document that a call of "shell.print" asks for from its arguments. @throw Error with the message the
/// page is answered (bad arguments, nothing to print, a failed query)
using PrintSource = std::function<PrintDocument(const nlohmann::json& args)>;

/// One filter of a file dialog: a display name and extensions without the dot ("xlsx"; "*" for any file).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    std::vector<FileFilter> filters;
    bool multiple = false;
};

struct SaveDialogOptions {
    std::string defaultPath; // a file name, or a path whose folder the dialog starts in
    std::vector<FileFilter> filters;
};

/// The desktop shell: one window holding a web view on the embedded page, the bridge behind the page's
/// `window.__ORVESSA__.invoke`, the native dialogs, the whole-file read and a background task runner.
/// Every method except dispatch() must be called on the thread that created the shell.
///
/// Background commands run on threads the shell owns, one at a time per command and arguments: a call made while the
/// same command runs with the same arguments waits for that run and gets its answer; with other arguments it runs on
/// its own (a page of a list must not be answered with another page). When the event loop ends, running commands are
/// cancelled and joined.
class Shell {
public:
    /// A call's message of this size or more is parsed off the event loop (see receive).
    static constexpr std::size_t kParseAsideBytes = std::size_t{64} * 1024;
    virtual ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    /// Lets the page call "shell.open_dialog" and "shell.save_dialog".
    void enableDialogs() { m_dialogsEnabled = true; }
    /// Lets the page call "shell.read_file" for files picked in the open dialog during this run.
    void enableFileRead() { m_fileReadEnabled = true; }
    /// Serves the page's commands; calls of names the handler does not know are rejected.
    void setCommandHandler(CommandHandler handler) { m_handler = std::move(handler); }
    /// Called once, on the event loop, when the page has finished loading.
    void onPageLoaded(std::function<void()> callback) { m_pageLoaded = std::move(callback); }
    /// Called once, on the event loop, when the page first calls the bridge (before that call is served): its
    /// scripts have run by then, so work that would slow its start can begin.
    void onFirstCall(std::function<void()> callback) { m_firstCall = std::move(callback); }
    /// The id under which the running window answers a second start on the same data folder (Instance).
    void setApplicationId(std::string id) { m_applicationId = std::move(id); }
    /// Lets the page call "shell.print", which shows the system's print dialog for the document `source` makes and
    /// answers true once it is sent to the printer, false when the user cancelled.
    void enablePrinting(PrintSource source) { m_printSource = std::move(source); }

    /// Shows a desktop notification. Clicking it brings the window to the front and sends `pageEvent` to the page
    /// (a window event "orvessa-shell" whose detail is that text). Does nothing where the desktop has no
    /// notifications (no session bus). Call on the event loop while it runs.
    void notify(const std::string& title, const std::string& body, const std::string& pageEvent) {
        notifyImpl(title, body, pageEvent);
    }
    /// Runs fn on the event loop every `seconds`, from the first such interval after run() starts.
    void every(unsigned seconds, std::function<void()> fn) { everyImpl(seconds, std::move(fn)); }
    /// Makes the desktop start this executable minimised when the user logs in, or stops it. nullopt when done,
    /// else the system's reason. Callable from any thread: set_setting runs off the event loop and calls it.
    std::optional<std::string> setStartAtLogin(bool enabled) { return startAtLoginImpl(enabled); }
    /// Sends an event to the page ("orvessa-shell", detail `name`), once it has loaded.
    void sendPageEvent(const std::string& name);

    /// Creates the window, loads the page and runs the event loop until the window is closed.
    /// @return the exit status for the process (0)
    /// Background commands still running when it ends are cancelled and waited for.
    /// @throw ShellError when the window or the web view cannot be made to work
    int run(const WindowConfig& config);
    /// Ends the event loop as closing the window does.
    void quit() { quitImpl(); }
    /// Runs fn on the event-loop thread, later. Callable from any thread.
    void dispatch(std::function<void()> fn) { dispatchImpl(std::move(fn)); }

protected:
    /// Takes the reply text for the page; called once per call, on the event loop (never for a background call
    /// still running when the loop ends: the page is gone by then).
    /// The text is "r" + JSON result, "e" + rejection message, "j" + token of a large JSON result or
    /// "b" + token of bytes; the page fetches a token's payload from the app's own scheme.
    using Responder = std::function<void(std::string reply)>;

    Shell() = default;

    /// Serves one call from the page: `message` is the JSON text {"name": ..., "args": ...}. Never throws. A message
    /// of kParseAsideBytes or more is parsed on a thread of its own and answered through the event loop.
    void receive(std::string_view message, const Responder& respond) noexcept;
    /// The payload behind a token, handed out once; nullopt for an unknown or spent token.
    std::optional<std::string> takePayload(std::string_view token);

    virtual int runImpl(const WindowConfig& config) = 0;
    virtual void quitImpl() = 0;
    virtual void dispatchImpl(std::function<void()> fn) = 0;
    /// Shows the open dialog modal to the window; done gets the picked paths, empty when cancelled.
    virtual void openDialogImpl(const OpenDialogOptions& options,
                                std::function<void(std::vector<std::string>)> done) = 0;
    /// Shows the save dialog modal to the window; done gets the chosen path, nullopt when cancelled.
    virtual void saveDialogImpl(const SaveDialogOptions& options,
                                std::function<void(std::optional<std::string>)> done) = 0;
    /// Opens a local file with the system's default application for its type; the system's reason when it cannot.
    virtual std::optional<std::string> openFileImpl(const std::string& path) = 0;
    /// Shows the print dialog modal to the window and prints the document; done gets nullopt and whether it was
    /// printed (false: cancelled), or the reason it failed.
    virtual void printImpl(PrintDocument document,
                           std::function<void(std::optional<std::string> failure, bool printed)> done) = 0;
    virtual void notifyImpl(const std::string& title, const std::string& body, const std::string& pageEvent) = 0;
    virtual void everyImpl(unsigned seconds, std::function<void()> fn) = 0;
    virtual std::optional<std::string> startAtLoginImpl(bool enabled) = 0;
    /// Runs script in the loaded page.
    virtual void evalImpl(const std::string& script) = 0;
    /// Called by the backend once the page has loaded: sends the page events held back until then.
    void pageReady();

    std::function<void()> m_pageLoaded;
    std::function<void()> m_firstCall;
    std::string m_applicationId;

private:
    /// A background command's run. Its replies stay here, on the event loop; the worker hands back only text.
    struct Task {
        std::string command;
        nlohmann::json args;
        std::thread worker;
        std::vector<Responder> waiting; // every call answered by this run
    };

    /// Serves a parsed call.
    void route(nlohmann::json call, const Responder& respond);
    /// Parses a long message on a thread of its own, then serves it on the event loop.
    void parseAside(std::string message, const Responder& respond);
    static std::string notJson(const std::exception& e);
    void callCommand(std::string_view name, const nlohmann::json& args, const Responder& respond);
    void startTask(std::string_view name, const nlohmann::json& args, const Responder& respond);
    void finishTask(std::uint64_t id, bool ok, std::string text);
    void stopTasks() noexcept;
    void callFacility(std::string_view name, const nlohmann::json& args, const Responder& respond);
    /// The reply for a result (JSON text) or, when !ok, a rejection message.
    std::string reply(bool ok, std::string text);
    std::string storePayload(std::string bytes);

    void print(const nlohmann::json& args, const Responder& respond);

    bool m_dialogsEnabled = false;
    bool m_fileReadEnabled = false;
    bool m_pageReady = false;
    std::vector<std::string> m_heldEvents; // page events sent before the page had loaded
    PrintSource m_printSource;
    CommandHandler m_handler;
    std::map<std::uint64_t, Task> m_tasks; // by the id of the call that started the run
    std::uint64_t m_lastTask = 0;
    std::map<std::uint64_t, std::jthread> m_parsers; // by the id of the call being parsed
    std::atomic<bool> m_cancel{false};
    std::atomic<int> m_running{0}; // background commands whose threads have not ended
    // Work posted by a worker reaches the shell only while it exists (a loop could run on after the shell's end).
    std::shared_ptr<Shell*> m_alive = std::make_shared<Shell*>(this);
    std::set<std::string, std::less<>> m_picked;                // paths picked in the open dialog
    std::set<std::string, std::less<>> m_chosen;                // paths chosen in the save dialog
    std::map<std::string, std::string, std::less<>> m_payloads; // token -> bytes awaiting their fetch
};

/// Shows a start-up failure in a native message dialog and returns once the user has closed it. Needs no shell and
/// no window; without a display to show it on it returns at once (the caller has written the message to stderr).
void showStartupError(const std::string& message);

/// Makes the shell of this platform and connects it to the display.
/// @throw ShellError when there is no display to open a window on
std::unique_ptr<Shell> createShell();

} // namespace orvessa::shell
