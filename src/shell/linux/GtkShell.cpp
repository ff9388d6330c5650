#include "shell/linux/GtkShell.h"

#include "core/platform/Platform.h"
#include "shell/Assets.h"
#include "shell/linux/Autostart.h"

#include <orvessa/BuildSettings.h>

#include <cstdio>
#include <functional>
#include <string_view>

namespace orvessa::shell {

namespace {

constexpr const char* kScheme = "orvessa";
constexpr std::string_view kOrigin = "orvessa://app/";
constexpr const char* kStartUri = "orvessa://app/index.html";
constexpr std::string_view kPayloadPath = "/__bridge__/";
constexpr const char* kHandlerName = "orvessa";

// The X server can drop a new connection when other clients come and go at the same moment (seen with Xvfb): a
// few more tries before the start gives up on having a display at all.
bool connectDisplay() {
    gulong pause = 100000; // microseconds
    for (int attempt = 1;; ++attempt) {
        if (gtk_init_check(nullptr, nullptr)) return true;
        if (attempt == 5) return false;
        g_usleep(pause);
        pause *= 2;
    }
}

#ifdef ORVESSA_DEVTOOLS
constexpr bool kDevTools = true;
#else
constexpr bool kDevTools = false;
#endif

// WebKit's script-message handler answers a message with a promise of the reply: it is the bridge's way to post.
constexpr std::string_view kPostMessage =
    "((handler) => handler.postMessage.bind(handler))(window.webkit.messageHandlers.orvessa)";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

/// An input stream over bytes it owns.
GObjectPtr<GInputStream> streamOf(std::string bytes, gsize& size) {
    auto* owned = new std::string(std::move(bytes));
    size = owned->size();
    GBytes* gbytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GObjectPtr<GInputStream> stream = adoptGObject(g_memory_input_stream_new_from_bytes(gbytes));
    g_bytes_unref(gbytes);
    return stream;
}

void finishWith(WebKitURISchemeRequest* request, std::string bytes, const char* contentType,
                std::string_view policy = {}) {
    gsize size = 0;
    GObjectPtr<GInputStream> stream = streamOf(std::move(bytes), size);
    GObjectPtr<WebKitURISchemeResponse> response =
        adoptGObject(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), contentType);
    // The type again as a header, where fetch() sees it; the page files are UTF-8. Besides it only the page's
    // security policy is sent.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string_view type(contentType);
    const bool text = startsWith(type, "text/") || type == "application/json";
    soup_message_headers_append(headers, "Content-Type",
                                text ? (std::string(type) + "; charset=utf-8").c_str() : contentType);
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", std::string(policy).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finishNotFound(WebKitURISchemeRequest* request) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

/// A glob that matches the extension in any letter case, since GTK 3's patterns are case-sensitive.
std::string patternFor(const std::string& extension) {
    if (extension == "*" || extension.empty()) return "*";
    std::string pattern = "*.";
    for (const char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (g_ascii_isalpha(u)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void addFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const FileFilter& filter : filters) {
        GtkFileFilter* gtkFilter = gtk_file_filter_new(); // floating; the chooser sinks it
        gtk_file_filter_set_name(gtkFilter, filter.name.c_str());
        for (const std::string& extension : filter.extensions) {
            gtk_file_filter_add_pattern(gtkFilter, patternFor(extension).c_str());
        }
        gtk_file_chooser_add_filter(chooser, gtkFilter);
    }
}

/// What a file dialog's response handler needs; freed with the dialog.
struct DialogCall {
    std::function<void(GtkFileChooser* accepted)> done;
};

/// A native file dialog, modal to parent, for local files, with the filters. The caller owns the reference.
GtkFileChooserNative* newFileDialog(GtkWindow* parent, GtkFileChooserAction action, const char* title,
                                    const char* accept, const std::vector<FileFilter>& filters) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, parent, action, accept, "取消");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    addFilters(GTK_FILE_CHOOSER(dialog), filters);
    return dialog;
}

void onFileDialogResponse(GtkNativeDialog* native, gint response, gpointer data) {
    auto done = std::move(static_cast<DialogCall*>(data)->done);
    try {
        done(response == GTK_RESPONSE_ACCEPT ? GTK_FILE_CHOOSER(native) : nullptr);
    } catch (...) {
        // Nothing may cross the C frame; the page's call stays unanswered.
    }
    g_object_unref(native); // the reference newFileDialog gave; frees data too
}

/// Shows the dialog and takes over its reference; done gets the chooser when the user accepted, else nullptr.
void showFileDialog(GtkFileChooserNative* dialog, std::function<void(GtkFileChooser* accepted)> done) {
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(&onFileDialogResponse), new DialogCall{std::move(done)},
        [](gpointer data, GClosure*) { delete static_cast<DialogCall*>(data); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void openExternally(const char* uri) {
    GErrorPtr error;
    // The system's browser, never the web view: the page stays the app's own page.
    if (!g_app_info_launch_default_for_uri(uri, nullptr, outPtr(error))) {
        std::fprintf(stderr, "无法打开链接 %s: %s\n", uri, error ? error->message : "");
    }
}

void parseVersion(const char* text, int (&parts)[3]) {
    std::sscanf(text, "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
}

} // namespace

GtkShell::GtkShell() {
    m_automation = g_strcmp0(g_getenv("ORVESSA_AUTOMATION"), "1") == 0;
    if (!m_automation) {
        // WebKit opens a remote inspector server for these; only the test driver may have one.
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    g_set_prgname("orvessa");
    g_set_application_name("Orvessa");
    if (!connectDisplay()) {
        const char* display = g_getenv("DISPLAY");
        throw ShellError(std::string("无法连接图形显示 (DISPLAY=") + (display ? display : "") + ")");
    }

    // Ephemeral: the page keeps nothing, so the shell writes nothing outside the app's folder.
    m_context = adoptGObject(webkit_web_context_new_ephemeral());
    webkit_web_context_set_cache_model(m_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(m_context.get(), kScheme, &GtkShell::onSchemeRequest, this, nullptr);
    g_signal_connect(m_context.get(), "download-started", G_CALLBACK(&GtkShell::onDownloadStarted), this);
    if (m_automation) {
        webkit_web_context_set_automation_allowed(m_context.get(), TRUE);
        g_signal_connect(m_context.get(), "automation-started", G_CALLBACK(&GtkShell::onAutomationStarted), this);
    }

    m_content = adoptGObject(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(), kHandlerName, nullptr);
    g_signal_connect(m_content.get(), "script-message-with-reply-received::orvessa",
                     G_CALLBACK(&GtkShell::onScriptMessage), this);
    WebKitUserScript* script =
        webkit_user_script_new(bridgeScript(kPostMessage).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content.get(), script);
    webkit_user_script_unref(script);
}

GtkShell::~GtkShell() {
    if (m_view) g_signal_handlers_disconnect_by_data(m_view.get(), this);
    if (m_window) {
        g_signal_handlers_disconnect_by_data(m_window.get(), this);
        if (m_windowAlive) gtk_widget_destroy(m_window.get());
    }
    if (m_content) g_signal_handlers_disconnect_by_data(m_content.get(), this);
    if (m_context) g_signal_handlers_disconnect_by_data(m_context.get(), this);
    if (m_application) g_signal_handlers_disconnect_by_data(m_application.get(), this);
}

void GtkShell::buildWindow(const WindowConfig& config) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, kDevTools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Software rendering: a form-and-table page gains nothing from the GPU path, which costs memory and start time.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    m_view = refSinkGObject(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                        //
                                                         "web-context", m_context.get(),              //
                                                         "user-content-manager", m_content.get(),     //
                                                         "settings", settings,                        //
                                                         "is-controlled-by-automation", m_automation, //
                                                         nullptr)));
    g_object_unref(settings);
    g_signal_connect(m_view.get(), "decide-policy", G_CALLBACK(&GtkShell::onDecidePolicy), this);
    g_signal_connect(m_view.get(), "create", G_CALLBACK(&GtkShell::onCreate), this);
    g_signal_connect(m_view.get(), "load-changed", G_CALLBACK(&GtkShell::onLoadChanged), this);
    g_signal_connect(m_view.get(), "load-failed", G_CALLBACK(&GtkShell::onLoadFailed), this);
    g_signal_connect(m_view.get(), "web-process-terminated", G_CALLBACK(&GtkShell::onWebProcessTerminated), this);
    g_signal_connect(m_view.get(), "close", G_CALLBACK(&GtkShell::onViewClose), this);
    // Start the web process while the window is being realised.
    webkit_web_view_load_uri(m_view.get(), kStartUri);

    m_window = refGObject(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    m_windowAlive = true;
    GtkWindow* window = GTK_WINDOW(m_window.get());
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_role(window, config.label.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_NONE);

    const std::string png = windowIconPng();
    GObjectPtr<GdkPixbufLoader> loader = adoptGObject(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (loader &&
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
        gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader.get()));
    }

    g_signal_connect(m_window.get(), "destroy", G_CALLBACK(&GtkShell::onWindowDestroy), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(m_view.get()));
    if (config.minimized) gtk_window_iconify(window); // before it is shown: the window manager maps it iconic
    gtk_widget_show_all(m_window.get());
    gtk_widget_grab_focus(GTK_WIDGET(m_view.get()));
}

void GtkShell::registerApplication() {
    if (m_applicationId.empty() || !g_application_id_is_valid(m_applicationId.c_str())) return;
    // Only the bus name is wanted: a second start activates it, and the window comes to the front. The window is
    // not the application's, so the loop and the window's life stay as they are. Without a session bus this does
    // nothing, and the lock file alone keeps a second copy away.
    m_application = adoptGObject(gtk_application_new(m_applicationId.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    g_signal_connect(m_application.get(), "activate", G_CALLBACK(&GtkShell::onActivate), this);
    // What a click on a notification runs: the window to the front and the event to the page.
    GSimpleAction* action = g_simple_action_new("page-event", G_VARIANT_TYPE_STRING);
    g_signal_connect(action, "activate", G_CALLBACK(&GtkShell::onPageEventAction), this);
    g_action_map_add_action(G_ACTION_MAP(m_application.get()), G_ACTION(action));
    g_object_unref(action);
    GErrorPtr error;
    if (!g_application_register(G_APPLICATION(m_application.get()), nullptr, outPtr(error)))
        std::fprintf(stderr, "无法注册应用: %s\n", error ? error->message : "");
}

std::optional<std::string> GtkShell::openFileImpl(const std::string& path) {
    GErrorPtr error;
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, outPtr(error)));
    if (uri && g_app_info_launch_default_for_uri(uri.get(), nullptr, outPtr(error))) return std::nullopt;
    return error ? std::string(error->message) : std::string("没有可打开此文件的程序");
}

void GtkShell::onActivate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->m_windowAlive) gtk_window_present(GTK_WINDOW(self->m_window.get()));
}

void GtkShell::onPageEventAction(GSimpleAction*, GVariant* parameter, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    try {
        if (self->m_windowAlive) gtk_window_present(GTK_WINDOW(self->m_window.get()));
        if (parameter && g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING))
            self->sendPageEvent(g_variant_get_string(parameter, nullptr));
    } catch (...) {
        // Nothing may cross the C frame.
    }
}

void GtkShell::notifyImpl(const std::string& title, const std::string& body, const std::string& pageEvent) {
    GApplication* app = m_application ? G_APPLICATION(m_application.get()) : nullptr;
    // Notifications travel over the session bus: without one there is nobody to show them.
    if (!app || !g_application_get_is_registered(app) || !g_application_get_dbus_connection(app)) return;
    GObjectPtr<GNotification> notification = adoptGObject(g_notification_new(title.c_str()));
    g_notification_set_body(notification.get(), body.c_str());
    g_notification_set_default_action_and_target(notification.get(), "app.page-event", "s", pageEvent.c_str());
    g_application_send_notification(app, "due-reminder", notification.get());
}

void GtkShell::everyImpl(unsigned seconds, std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, seconds,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // Nothing may cross the C frame; the next interval tries again.
            }
            return G_SOURCE_CONTINUE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::optional<std::string> GtkShell::startAtLoginImpl(bool enabled) {
    if (m_applicationId.empty()) return std::string("没有应用标识");
    const std::string program = platform::utf8FromPath(platform::executablePath());
    if (enabled && program.empty()) return std::string("无法确定程序的路径");
    return writeAutostart(autostartFile(m_applicationId), program, enabled);
}

void GtkShell::evalImpl(const std::string& script) {
    if (m_view)
        webkit_web_view_evaluate_javascript(m_view.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
}

namespace {

/// A print in progress: the document, and the answer still owed to the page.
struct PrintCall {
    PrintDocument document;
    std::function<void(std::optional<std::string>, bool)> done;
    std::optional<std::string> failure; // a page that could not be drawn
    bool released = false;              // "done" came, and the operation's release is on its way

    void finish(std::optional<std::string> reason, bool printed) {
        if (!done) return;
        auto answer = std::move(done);
        done = nullptr;
        answer(failure ? failure : std::move(reason), printed && !failure);
    }
};

void onDrawPage(GtkPrintOperation* operation, GtkPrintContext* context, gint page, gpointer data) {
    auto* call = static_cast<PrintCall*>(data);
    if (call->failure) return;
    try {
        call->document.drawPage(gtk_print_context_get_cairo_context(context), page);
    } catch (const std::exception& e) {
        call->failure = e.what();
        gtk_print_operation_cancel(operation);
    } catch (...) {
        call->failure = "无法绘制页面";
        gtk_print_operation_cancel(operation);
    }
}

void finishPrint(GtkPrintOperation* operation, GtkPrintOperationResult result, PrintCall* call) {
    try {
        if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
            GErrorPtr error;
            gtk_print_operation_get_error(operation, outPtr(error));
            call->finish(std::string(error ? error->message : "未知错误"), false);
        } else {
            call->finish(std::nullopt, result == GTK_PRINT_OPERATION_RESULT_APPLY);
        }
    } catch (...) {
        // Nothing may cross the C frame; the page's call stays unanswered.
    }
}

void onPrintDone(GtkPrintOperation* operation, GtkPrintOperationResult result, gpointer data) {
    auto* call = static_cast<PrintCall*>(data);
    finishPrint(operation, result, call);
    call->released = true;
    // Released once the signal is over, not inside it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, operation, g_object_unref);
}

GtkPageSetup* pageSetupFor(const PrintDocument& document) {
    GtkPageSetup* setup = gtk_page_setup_new();
    // A named size where there is one, so that the printer picks the right tray.
    GtkPaperSize* paper = document.pageWidthMm == 210 && document.pageHeightMm == 297
                              ? gtk_paper_size_new(GTK_PAPER_NAME_A4)
                              : gtk_paper_size_new_custom("orvessa-label", document.title.c_str(), document.pageWidthMm,
                                                          document.pageHeightMm, GTK_UNIT_MM);
    gtk_page_setup_set_paper_size(setup, paper);
    gtk_paper_size_free(paper);
    gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
    for (auto* set : {&gtk_page_setup_set_top_margin, &gtk_page_setup_set_bottom_margin,
                      &gtk_page_setup_set_left_margin, &gtk_page_setup_set_right_margin})
        set(setup, 0, GTK_UNIT_MM);
    return setup;
}

} // namespace

void GtkShell::printImpl(PrintDocument document,
                         std::function<void(std::optional<std::string> failure, bool printed)> done) {
    GtkPrintOperation* operation = gtk_print_operation_new(); // released when it is done
    const std::string title = document.title;
    const auto pages = static_cast<gint>(std::min<std::int64_t>(document.pages, G_MAXINT));
    auto* call = new PrintCall{std::move(document), std::move(done), std::nullopt};
    g_object_set_data_full(G_OBJECT(operation), "orvessa-print", call,
                           [](gpointer data) { delete static_cast<PrintCall*>(data); });
    gtk_print_operation_set_job_name(operation, title.c_str());
    gtk_print_operation_set_n_pages(operation, pages);
    // Labels sit on pre-cut sheets: the drawing is placed from the paper's edge, in points.
    gtk_print_operation_set_use_full_page(operation, TRUE);
    gtk_print_operation_set_unit(operation, GTK_UNIT_POINTS);
    GtkPageSetup* setup = pageSetupFor(call->document);
    gtk_print_operation_set_default_page_setup(operation, setup);
    g_object_unref(setup);
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_BASENAME, title.c_str());
    gtk_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
    gtk_print_operation_set_allow_async(operation, TRUE);
    g_signal_connect(operation, "draw-page", G_CALLBACK(&onDrawPage), call);
    g_signal_connect(operation, "done", G_CALLBACK(&onPrintDone), call);

    GErrorPtr error;
    const GtkPrintOperationResult result =
        gtk_print_operation_run(operation, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG,
                                m_windowAlive ? GTK_WINDOW(m_window.get()) : nullptr, outPtr(error));
    if (result == GTK_PRINT_OPERATION_RESULT_IN_PROGRESS) return;
    // Finished at once (an error before any dialog, or a backend that cannot print asynchronously): answered here,
    // and "done", if it still comes, finds nothing left to answer.
    if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
        call->finish(std::string(error ? error->message : "未知错误"), false);
    } else {
        call->finish(std::nullopt, result == GTK_PRINT_OPERATION_RESULT_APPLY);
    }
    if (!call->released) {
        g_signal_handlers_disconnect_by_data(operation, call);
        g_object_unref(operation); // frees call
    }
}

int GtkShell::runImpl(const WindowConfig& config) {
    buildWindow(config);
    registerApplication();
    gtk_main();
    if (m_startFailure) throw ShellError(*m_startFailure);
    return 0;
}

void GtkShell::quitImpl() {
    if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkShell::dispatchImpl(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // Nothing may cross the C frame; the task's own code answers its failures.
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::openDialogImpl(const OpenDialogOptions& options, std::function<void(std::vector<std::string>)> done) {
    GtkFileChooserNative* dialog = newFileDialog(m_windowAlive ? GTK_WINDOW(m_window.get()) : nullptr,
                                                 GTK_FILE_CHOOSER_ACTION_OPEN, "打开文件", "打开", options.filters);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    showFileDialog(dialog, [done = std::move(done)](GtkFileChooser* accepted) {
        std::vector<std::string> paths;
        if (accepted) {
            GSList* files = gtk_file_chooser_get_filenames(accepted);
            for (GSList* item = files; item; item = item->next) {
                paths.emplace_back(static_cast<char*>(item->data));
            }
            g_slist_free_full(files, g_free);
        }
        done(std::move(paths));
    });
}

void GtkShell::saveDialogImpl(const SaveDialogOptions& options, std::function<void(std::optional<std::string>)> done) {
    GtkFileChooserNative* dialog = newFileDialog(m_windowAlive ? GTK_WINDOW(m_window.get()) : nullptr,
                                                 GTK_FILE_CHOOSER_ACTION_SAVE, "保存文件", "保存", options.filters);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.defaultPath.empty()) {
        GCharPtr base(g_path_get_basename(options.defaultPath.c_str()));
        GCharPtr folder(g_path_get_dirname(options.defaultPath.c_str()));
        if (g_path_is_absolute(folder.get()) && g_file_test(folder.get(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, folder.get());
        }
        gtk_file_chooser_set_current_name(chooser, base.get());
    }
    showFileDialog(dialog, [done = std::move(done)](GtkFileChooser* accepted) {
        std::optional<std::string> path;
        if (accepted) {
            GCharPtr name(gtk_file_chooser_get_filename(accepted));
            if (name) path = name.get();
        }
        done(std::move(path));
    });
}

bool GtkShell::isOwnPage() const {
    const char* uri = m_view ? webkit_web_view_get_uri(m_view.get()) : nullptr;
    return uri && startsWith(uri, kOrigin);
}

void GtkShell::failStart(std::string message) {
    if (!m_startFailure) m_startFailure = std::move(message);
    quitImpl();
}

gboolean GtkShell::onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                   &webkit_script_message_reply_unref);
    GObjectPtr<JSCContext> context = refGObject(jsc_value_get_context(value));
    Responder respond = [held, context](std::string text) {
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        GObjectPtr<JSCValue> answer = adoptGObject(jsc_value_new_string_from_bytes(context.get(), bytes));
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(held.get(), answer.get());
    };
    try {
        // Only the app's own page may reach the native side.
        if (!self->isOwnPage()) {
            respond("e调用被拒绝: 页面不属于本应用");
        } else if (!jsc_value_is_string(value)) {
            respond("e调用格式错误: 消息应为字符串");
        } else {
            GCharPtr text(jsc_value_to_string(value));
            self->receive(text ? std::string_view(text.get()) : std::string_view(), respond);
        }
    } catch (...) {
        // receive() answers its own failures; only building the rejection above could throw.
    }
    return TRUE;
}

void GtkShell::onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    try {
        self->serve(request);
    } catch (...) {
        finishNotFound(request);
    }
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!uri || !path || !startsWith(uri, kOrigin) || webkit_uri_scheme_request_get_web_view(request) != m_view.get()) {
        finishNotFound(request);
        return;
    }
    const std::string_view requestPath(path);
    if (startsWith(requestPath, kPayloadPath)) {
        std::optional<std::string> payload = takePayload(requestPath.substr(kPayloadPath.size()));
        if (!payload) {
            finishNotFound(request);
            return;
        }
        finishWith(request, std::move(*payload), "application/octet-stream");
        return;
    }
    std::optional<Asset> asset = findAsset(requestPath);
    if (!asset) {
        finishNotFound(request);
        return;
    }
    const std::string contentType(asset->contentType);
    finishWith(request, std::move(asset->bytes), contentType.c_str(), asset->contentSecurityPolicy);
}

gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    try {
        return self->decidePolicy(decision, type) ? TRUE : FALSE;
    } catch (...) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

bool GtkShell::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Whatever the view cannot show would become a download: the page never downloads.
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return true;
        }
        return false;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && startsWith(target, kOrigin)) {
        webkit_policy_decision_use(decision);
        return true;
    }
    // A link for outside, followed by the user, opens in the system's browser.
    const bool web = startsWith(target, "http://") || startsWith(target, "https://");
    if (web && webkit_navigation_action_is_user_gesture(action)) openExternally(uri);
    webkit_policy_decision_ignore(decision);
    return true;
}

GtkWidget* GtkShell::onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr; // no second window
}

void GtkShell::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (event != WEBKIT_LOAD_FINISHED || self->m_loaded || !self->isOwnPage()) return;
    self->m_loaded = true;
    self->pageReady();
    if (self->m_pageLoaded) {
        try {
            self->m_pageLoaded();
        } catch (...) {
        }
    }
}

gboolean GtkShell::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!self->m_loaded && uri && std::string_view(uri) == kStartUri) {
        self->failStart(std::string("页面加载失败: ") + (error ? error->message : ""));
    }
    return FALSE;
}

void GtkShell::onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded memory limit"
                                                                           : "terminated";
    if (!self->m_loaded) {
        self->failStart(std::string("网页进程无法运行: ") + why);
        return;
    }
    // The page starts over, as after a restart; the database has kept everything.
    webkit_web_view_load_uri(view, kStartUri);
}

void GtkShell::onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
}

void GtkShell::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Orvessa");
    int version[3] = {0, 0, 0};
    parseVersion(build::kVersion, version);
    webkit_application_info_set_version(info, static_cast<guint64>(version[0]), static_cast<guint64>(version[1]),
                                        static_cast<guint64>(version[2]));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::onAutomationCreateView), data);
}

WebKitWebView* GtkShell::onAutomationCreateView(WebKitAutomationSession*, gpointer data) {
    // The driver gets the one view there is; the page in it is already the app's.
    return static_cast<GtkShell*>(data)->m_view.get();
}

void GtkShell::onViewClose(WebKitWebView*, gpointer data) {
    // The view asks to close only when the test driver ends its session: that closes the app.
    auto* self = static_cast<GtkShell*>(data);
    if (self->m_windowAlive) gtk_widget_destroy(self->m_window.get());
}

void GtkShell::onWindowDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->m_windowAlive = false;
    self->quitImpl();
}

void showStartupError(const std::string& message) {
    if (!connectDisplay()) return;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "Orvessa 无法启动");
    gtk_window_set_title(GTK_WINDOW(dialog), "Orvessa 启动失败");
    gtk_window_set_icon_name(GTK_WINDOW(dialog), "dialog-error");
    // Markup-free and selectable, so that the exact message can be copied into a support request.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* item = labels; item; item = item->next) {
        if (GTK_IS_LABEL(item->data)) gtk_label_set_selectable(GTK_LABEL(item->data), TRUE);
    }
    g_list_free(labels);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending())
        gtk_main_iteration();
}

std::unique_ptr<Shell> createShell() {
    return std::make_unique<GtkShell>();
}

} // namespace orvessa::shell
