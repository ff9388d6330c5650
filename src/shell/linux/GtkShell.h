/*
 * Puts a GTK window with an embedded web view behind the Shell interface. The protected overrides
 * implement the base class's operations, the private helpers do the window and page work, and the
 * static functions carry the C signatures that GLib signals call. A signal cannot call a member
 * function, so the instance travels as the untyped `self` pointer. That pointer owns nothing: the
 * shell must outlive each handler connected with it, or the handler must be disconnected first.
 */
#pragma once

#include "shell/Shell.h"
#include "shell/linux/GObjectPtr.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace orvessa::shell {

/// The shell on GTK 3 and WebKitGTK: a GtkWindow holding a WebKitWebView on the app's own URI scheme.
class GtkShell final : public Shell {
public:
    /// @throw ShellError when GTK cannot open the display
    GtkShell();
    ~GtkShell() override;

protected:
    int runImpl(const WindowConfig& config) override;
    void quitImpl() override;
    void dispatchImpl(std::function<void()> fn) override;
    void openDialogImpl(const OpenDialogOptions& options, std::function<void(std::vector<std::string>)> done) override;
    void saveDialogImpl(const SaveDialogOptions& options,
                        std::function<void(std::optional<std::string>)> done) override;
    std::optional<std::string> openFileImpl(const std::string& path) override;
    void printImpl(PrintDocument document,
                   std::function<void(std::optional<std::string> failure, bool printed)> done) override;
    void notifyImpl(const std::string& title, const std::string& body, const std::string& pageEvent) override;
    void everyImpl(unsigned seconds, std::function<void()> fn) override;
    std::optional<std::string> startAtLoginImpl(bool enabled) override;
    void evalImpl(const std::string& script) override;

private:
    void buildWindow(const WindowConfig& config);
    void registerApplication();
    bool isOwnPage() const;
    void serve(WebKitURISchemeRequest* request);
    bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void failStart(std::string message);

    // The reply parameter is that of WebKit's message-with-reply signal: a true result claims the
    // message, and its answer then goes through `reply`.
    static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
    static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
    // In WebKitGTK a true result ends the signal, so the decision has to be made, or be kept for
    // later, by then.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
    // Leaves its user data unnamed, so it works without the instance.
    static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer);
    static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer self);
    static void onViewClose(WebKitWebView*, gpointer self);
    static void onWindowDestroy(GtkWidget*, gpointer self);
    static void onActivate(GApplication*, gpointer self);
    static void onPageEventAction(GSimpleAction*, GVariant* parameter, gpointer self);

    bool m_automation = false;
    bool m_loaded = false;
    bool m_windowAlive = false;
    // Optional, so that a failure with an empty text still differs from no failure.
    std::optional<std::string> m_startFailure;
    // Members are destroyed in reverse order: application, window, view, content manager and last
    // the context. Keep the view declared after the two objects it works with.
    GObjectPtr<WebKitWebContext> m_context;
    GObjectPtr<WebKitUserContentManager> m_content;
    GObjectPtr<WebKitWebView> m_view;
    GObjectPtr<GtkWidget> m_window;
    GObjectPtr<GtkApplication> m_application;
};

} // namespace orvessa::shell
