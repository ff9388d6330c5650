// The floor for the shell's benchmarks: the least a GTK 3 + WebKitGTK program can do for the same jobs.
// No embedding, no compression, no checks: files are read from disk, one reply handler, one custom scheme.
//
//   orvessa_bare_window startup INDEX CSS JS HOLD_S
//       a 1400x900 window on the three page files; prints "ready" when the page has loaded, stays HOLD_S seconds
//   orvessa_bare_window page DIST HOLD_S
//       a 1400x900 window on the page as shipped: any path under DIST (index.html, the style sheet, every script
//       module) read from disk, and a stand-in bridge answering every call at once; prints "ready" when the page has
//       loaded (the same module graph as the app's page; the fair floor of its start-up)
//   orvessa_bare_window serve ROWS FILE
//       a blank page for the test driver (BARE_AUTOMATION=1, browser name "Bare") offering the bare ways:
//       window.bare.post(m) -> reply string ("r" + JSON; m === 'answer' gives a JSON text of ROWS ledger rows),
//       fetch('bare://app/answer') -> the same JSON text, fetch('bare://app/file') -> the bytes of FILE

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Bare {
    std::string mode;
    std::string index, css, js; // startup: the page files
    std::string dist;           // page: the folder of the page files
    std::string answer;         // serve: the big JSON text
    std::string filePath;       // serve: the file to read on each request
    double hold = 0;
    WebKitWebView* view = nullptr;
};

std::string readFile(const char* path) {
    gchar* data = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path, &data, &size, nullptr)) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    std::string out(data, size);
    g_free(data);
    return out;
}

void respond(WebKitURISchemeRequest* request, const std::string& bytes, const char* type) {
    GBytes* gbytes = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size()), type);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
}

constexpr const char* kServePage = "<!DOCTYPE html><html><body><script>"
                                   "const h = window.webkit.messageHandlers.bare;"
                                   "window.bare = { post: (m) => h.postMessage(m) };"
                                   "</script></body></html>";

void onScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    const std::string path = webkit_uri_scheme_request_get_path(request);
    if (bare->mode == "page") {
        const std::string file = bare->dist + path;
        const bool html = path.size() > 5 && path.compare(path.size() - 5, 5, ".html") == 0;
        const bool css = path.size() > 4 && path.compare(path.size() - 4, 4, ".css") == 0;
        if (path.find("..") == std::string::npos && g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR))
            return respond(request, readFile(file.c_str()), html ? "text/html" : css ? "text/css" : "text/javascript");
    } else if (bare->mode == "startup") {
        if (path == "/index.html") return respond(request, bare->index, "text/html");
        if (path == "/assets/css/style.css") return respond(request, bare->css, "text/css");
        if (path == "/assets/xlsx.full.min.js") return respond(request, bare->js, "text/javascript");
    } else if (path == "/index.html") {
        return respond(request, kServePage, "text/html");
    } else if (path == "/answer") {
        return respond(request, bare->answer, "application/json");
    } else if (path == "/file") {
        return respond(request, readFile(bare->filePath.c_str()), "application/octet-stream");
    }
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    gchar* text = jsc_value_to_string(value);
    const bool big = g_strcmp0(text, "answer") == 0;
    g_free(text);
    const std::string out = big ? "r" + bare->answer : std::string("r\"1.0.0\"");
    GBytes* bytes = g_bytes_new(out.data(), out.size());
    JSCValue* answer = jsc_value_new_string_from_bytes(jsc_value_get_context(value), bytes);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    g_bytes_unref(bytes);
    return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    if (event != WEBKIT_LOAD_FINISHED || (bare->mode != "startup" && bare->mode != "page")) return;
    std::printf("ready\n");
    std::fflush(stdout);
    g_timeout_add(
        static_cast<guint>(bare->hold * 1000),
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Bare");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(
        session, "create-web-view",
        G_CALLBACK(+[](WebKitAutomationSession*, gpointer bare) { return static_cast<Bare*>(bare)->view; }), data);
}

// Rows of the ledger's JSON shape, so that the floor parses what the app's answer holds.
std::string ledgerJson(int rows) {
    std::string out = "{\"data\":[";
    for (int i = rows; i >= 1; --i) {
        char row[1024];
        std::snprintf(row, sizeof row,
                      "%s{\"id\":%d,\"name\":\"数字压力表 %d\",\"type\":\"压力\",\"model\":\"YB-150A\","
                      "\"code\":\"JL-%06d\",\"precision_val\":\"0.4级\",\"specification\":\"0-1.6MPa\","
                      "\"department\":\"质检部\",\"location\":\"二号车间\",\"cycle_days\":365,"
                      "\"last_calibration_date\":\"2024-01-05\",\"next_calibration_date\":\"2025-01-05\","
                      "\"result\":\"正常\",\"conclusion\":\"合格\"}",
                      i == rows ? "" : ",", i, i, i);
        out += row;
    }
    out += "],\"total\":" + std::to_string(rows) + ",\"page\":1,\"page_size\":" + std::to_string(rows) +
           ",\"total_pages\":1}";
    return out;
}

} // namespace

int main(int argc, char** argv) {
    Bare bare;
    bare.mode = argc > 1 ? argv[1] : "";
    if (bare.mode == "startup" && argc == 6) {
        bare.index = readFile(argv[2]);
        bare.css = readFile(argv[3]);
        bare.js = readFile(argv[4]);
        bare.hold = std::atof(argv[5]);
    } else if (bare.mode == "page" && argc == 4) {
        bare.dist = argv[2];
        bare.hold = std::atof(argv[3]);
    } else if (bare.mode == "serve" && argc == 4) {
        bare.answer = ledgerJson(std::atoi(argv[2]));
        bare.filePath = argv[3];
    } else {
        std::fprintf(stderr, "usage: see the comment at the top of BareWindow.cpp\n");
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) return 3;

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                "bare");
    webkit_web_context_register_uri_scheme(context, "bare", onScheme, &bare, nullptr);
    const bool automation = g_strcmp0(g_getenv("BARE_AUTOMATION"), "1") == 0;
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), &bare);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    if (bare.mode == "page") {
        // The page's bridge, as plainly as it can be had: every call answered by the one reply handler.
        WebKitUserScript* bridge = webkit_user_script_new(
            "window.__ORVESSA__ = Object.freeze({ invoke: (name) => "
            "window.webkit.messageHandlers.bare.postMessage(name).then((r) => JSON.parse(r.slice(1))) });",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, bridge);
        webkit_user_script_unref(bridge);
    }
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(onMessage), &bare);
    WebKitSettings* settings = webkit_settings_new();
    // The app's choice too, so that the floor measures the same rendering path.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    bare.view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                     "settings", settings, "is-controlled-by-automation", automation, nullptr));
    g_signal_connect(bare.view, "load-changed", G_CALLBACK(onLoadChanged), &bare);
    webkit_web_view_load_uri(bare.view, "bare://app/index.html");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(bare.view, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }), window);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
