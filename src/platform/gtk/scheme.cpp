// The web context and the page's own origin app://localhost/, served from the embedded assets
// with the page's security policy.

#include <libsoup/soup.h>

#include "config/embedded_assets.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace ostrel::platform::gtk {

namespace {

// Every refusal in the scheme handler finishes the request with a not-found I/O error that carries
// the given text; the error is freed once the request is finished.
void fail(WebKitURISchemeRequest* request, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    // Only the page itself, in the window that shows it, may read it: an outside page could
    // otherwise fetch the page's files.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // A request with no view, or from a view the shell does not track, gets no entry and is
    // refused.
    WindowEntry* entry = view ? shell->find_by_view(view) : nullptr;
    if (entry == nullptr || !shows_page(*entry)) return fail(request, "not available to this page");
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(kPageOrigin) + "/";
    if (uri == nullptr || (std::string_view(uri) != kPageOrigin && !std::string_view(uri).starts_with(prefix)))
        return fail(request, "unknown host");

    // A null path is passed on as the empty string.
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    auto served = config::serve_asset(shell->context().assets, shell->context().config.security_policy,
                                      path ? path : "");
    if (!served) return fail(request, "the page is missing from this build");

    // The body moves to the heap so the GBytes points into it without a copy; the free function
    // deletes the string when the last reference to the bytes goes.
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The declared length is the body's byte count.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served->security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", served->security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The references taken here are dropped after the request is finished; the response keeps what
    // it still uses through its own references.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The automation session is named after the package and its major, minor and patch version.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->context().package.name.c_str());
    const auto& v = shell->context().package.version;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The driver keeps the page already loaded in the main window.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                         // A driver asking for a new view gets the main window's existing view, or
                         // null when there is no main window.
                         WindowEntry* main = static_cast<GtkShell*>(d)->find("main");
                         return main ? main->view : nullptr;
                     }),
                     shell);
}

}  // namespace

// The shell is passed as handler data with no destroy notify, so it must outlive the context's use
// of the scheme; marking app secure and CORS-enabled lets its pages count as a secure origin.
void register_page_scheme(GtkShell& shell) {
    WebKitWebContext* ctx = shell.web_context();
    webkit_web_context_register_uri_scheme(ctx, "app", on_app_request, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

// The default context is used; automation is allowed and its signal connected only when the
// options ask for it, before the page scheme is registered.
void GtkShell::init_web_context() {
    web_context_ = webkit_web_context_get_default();
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    register_page_scheme(*this);
}

}  // namespace ostrel::platform::gtk
