// Windows by label: the main window with the embedded page, outside-page windows, showing,
// closing, the hit test of the frameless window, and events to the pages.

#include <gdk/gdkx.h>

#include <cstdlib>

#include "platform/gtk/gtk_shell.hpp"

namespace ostrel::platform::gtk {

namespace {

struct WindowData {
    GtkShell* shell;
};

void on_destroy(GtkWidget* widget, gpointer data) {
    static_cast<GtkShell*>(data)->on_window_destroyed(GTK_WINDOW(widget));
}

void on_view_close(WebKitWebView* view, gpointer) {
    // The page (or the automation driver) asked to close: the window goes with it.
    if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view)); GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    WindowEntry* entry = shell->find_by_view(view);
    if (entry == nullptr) return;
    if (event == WEBKIT_LOAD_STARTED) entry->loaded = false;
    // Not at the commit: the page's scripts have not run then, and an event would find no
    // listener. They have run (and listen) once the document has loaded.
    if (event == WEBKIT_LOAD_FINISHED) {
        entry->loaded = true;
        shell->flush_events(*entry);
    }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (WindowEntry* entry = shell->find_by_view(view); entry != nullptr && entry->local)
        shell->on_page_process_ended(*entry);
}

struct StoppedAnswer {
    GtkShell* shell;
    std::string label;
};

void on_page_stopped_response(GtkDialog* box, gint response, gpointer data) {
    const StoppedAnswer answer = *static_cast<StoppedAnswer*>(data);  // freed with the box
    gtk_widget_destroy(GTK_WIDGET(box));
    answer.shell->on_page_stopped_answer(answer.label, response == GTK_RESPONSE_CLOSE);
}

std::string request_uri(WebKitURIRequest* request) {
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// The main window's top document is only ever the page: every other navigation of its view is
// refused, whatever started it (a link, a form, a script, a dropped link or file). Links meant
// for outside reach the opener through the bridge's click handler, never as navigations. An
// outside window's handler is asked once the top frame's answer has come, the one point where
// a top-frame load can be told from a frame's inside the page; frames are never asked.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    WindowEntry* entry = shell->find_by_view(view);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Pages never open windows of their own; links meant for a new window go to the opener.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const std::string url = request_uri(webkit_navigation_action_get_request(action));
        if (entry != nullptr && entry->local && !is_page_address(url)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || entry == nullptr) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const std::string url = request_uri(webkit_response_policy_decision_get_request(response));
    bool allowed = !entry->local || is_page_address(url);
    if (allowed && entry->on_navigation) {
        auto handler = entry->on_navigation;  // the handler may close the window
        allowed = handler(url);
    }
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
    auto* shell = static_cast<GtkShell*>(data);
    WindowEntry* entry = shell->find_by_view(WEBKIT_WEB_VIEW(widget));
    if (entry == nullptr || !entry->hit_test) return FALSE;
    // The band is measured in physical pixels of the client area.
    const int scale = gtk_widget_get_scale_factor(widget);
    const auto x = static_cast<std::int32_t>(event->x * scale);
    const auto y = static_cast<std::int32_t>(event->y * scale);
    const auto right = static_cast<std::int32_t>(gtk_widget_get_allocated_width(GTK_WIDGET(entry->window)) * scale);
    if (entry->hit_test(HitTest::Client, x, y, right) != HitTest::Caption) return FALSE;
    gtk_window_begin_move_drag(entry->window, static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
    return TRUE;
}

WebKitWebView* new_view(GtkShell& shell, WebKitUserContentManager* content) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context(),
                                        "user-content-manager", content, "is-controlled-by-automation",
                                        shell.options().automation ? TRUE : FALSE, nullptr));
}

// The page's background from the first frame: the view paints it until the page draws, the
// window (as its style and as the X window's own background, which the server fills in at once
// on mapping) until the view draws.
void paint_background(GtkWidget* window, WebKitWebView* view, const std::string& color) {
    GdkRGBA rgba;
    if (color.empty() || !gdk_rgba_parse(&rgba, color.c_str())) return;
    webkit_web_view_set_background_color(view, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + color + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_connect_data(
        window, "realize",
        G_CALLBACK(+[](GtkWidget* w, gpointer data) {
            gdk_window_set_background_rgba(gtk_widget_get_window(w), static_cast<GdkRGBA*>(data));
        }),
        gdk_rgba_copy(&rgba), [](gpointer data, GClosure*) { gdk_rgba_free(static_cast<GdkRGBA*>(data)); },
        GConnectFlags(0));
}

void connect_view(GtkShell& shell, WebKitWebView* view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
}

}  // namespace

WindowEntry& GtkShell::add_window(const std::string& label, bool local, GtkWindow* window, WebKitWebView* view,
                                  WebKitUserContentManager* content) {
    auto entry = std::make_unique<WindowEntry>();
    entry->label = label;
    entry->local = local;
    entry->window = window;
    entry->view = view;
    entry->content = content;
    auto& ref = *entry;
    windows_[label] = std::move(entry);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    return ref;
}

std::expected<void, std::string> GtkShell::create_main_window(const config::WindowSettings& s) {
    if (find(s.label) != nullptr) return std::unexpected("a window labelled `" + s.label + "` already exists");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    attach_bridge(*this, content);
    WebKitWebView* view = new_view(*this, content);
    g_object_unref(content);  // the view holds it

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), s.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window), s.resizable);
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(s.width), static_cast<gint>(s.height));
    if (!s.resizable)  // a default size alone does not hold for a window that cannot be resized
        gtk_widget_set_size_request(window, static_cast<gint>(s.width), static_cast<gint>(s.height));
    if (s.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (!context().default_window_icon.rgba.empty()) {
        const auto& icon = context().default_window_icon;
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                      static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                      static_cast<int>(icon.width * 4));
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    paint_background(window, view, s.background_color);

    WindowEntry& entry = add_window(s.label, true, GTK_WINDOW(window), view, content);
    connect_view(*this, view);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    std::string url = s.url;
    if (url.empty() || url[0] != '/') url = "/" + url;
    entry.start_url = std::string(kPageOrigin) + url;
    entry.page_ends = PageEnds(page_end_span(std::getenv(kPageEndSpanTestVariable)));
    load_page(entry);
    if (s.visible) gtk_widget_show_all(window);
    if (s.focus) gtk_window_present(GTK_WINDOW(window));
    return {};
}

std::expected<void, std::string> GtkShell::open_external_window(ExternalWindowSpec spec) {
    return on_main([&]() -> std::expected<void, std::string> {
        if (exiting()) return std::unexpected(std::string("the application is exiting"));
        if (find(spec.label) != nullptr)
            return std::unexpected("a window with label `" + spec.label + "` already exists");
        WebKitUserContentManager* content = webkit_user_content_manager_new();  // no bridge
        WebKitWebView* view = new_view(*this, content);
        g_object_unref(content);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(spec.width), static_cast<gint>(spec.height));
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        WindowEntry& entry = add_window(spec.label, false, GTK_WINDOW(window), view, content);
        entry.on_navigation = std::move(spec.on_navigation);
        entry.on_destroyed = std::move(spec.on_destroyed);
        connect_view(*this, view);
        webkit_web_view_load_uri(view, spec.url.c_str());
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
        return {};
    });
}

void GtkShell::load_page(WindowEntry& entry) { webkit_web_view_load_uri(entry.view, entry.start_url.c_str()); }

// The page keeps nothing of its own that the native side does not have: what it shows comes
// back from the saved state and the record of running games when it loads again. Games run on
// in their own processes; calls the old page left unanswered are answered to its process, which
// is gone, never to the new page.
void GtkShell::on_page_process_ended(WindowEntry& entry) {
    entry.loaded = false;  // events wait for the page that comes next
    if (exiting() || entry.stopped_message != nullptr) return;
    if (!entry.page_ends.keeps_ending(PageEnds::Clock::now())) return load_page(entry);
    show_page_stopped_message(entry);
}

void GtkShell::show_page_stopped_message(WindowEntry& entry) {
    std::vector<std::string> languages;
    for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) languages.emplace_back(*name);
    PageStoppedMessage texts;
    if (hooks_.page_stopped_message) texts = hooks_.page_stopped_message(shared_from_this(), languages);
    GtkWidget* box = gtk_message_dialog_new(entry.window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_NONE, "%s", texts.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", texts.text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), texts.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(box), texts.quit.c_str(), GTK_RESPONSE_CLOSE);
    gtk_dialog_add_button(GTK_DIALOG(box), texts.retry.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
    // Answered from the response signal: a nested loop inside a WebKit handler is avoided.
    g_signal_connect_data(box, "response", G_CALLBACK(on_page_stopped_response), new StoppedAnswer{this, entry.label},
                          [](gpointer data, GClosure*) { delete static_cast<StoppedAnswer*>(data); }, GConnectFlags(0));
    entry.stopped_message = box;
    gtk_widget_show_all(box);
    gtk_window_present(GTK_WINDOW(box));
}

void GtkShell::on_page_stopped_answer(const std::string& label, bool quit) {
    WindowEntry* entry = find(label);
    if (entry == nullptr) return;
    entry->stopped_message = nullptr;
    if (quit) return request_exit(0);
    // Closed any other way, the box counts as Retry: a window left without its page is no answer.
    entry->page_ends.clear();
    load_page(*entry);
}

void GtkShell::on_window_destroyed(GtkWindow* window) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->second->window != window) continue;
        auto entry = std::move(it->second);
        windows_.erase(it);
        if (entry->on_destroyed) entry->on_destroyed();
        // Closing the main window ends the application.
        if (entry->label == "main") request_exit(0);
        return;
    }
}

WindowEntry* GtkShell::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

WindowEntry* GtkShell::find_by_view(WebKitWebView* view) {
    for (auto& [_, e] : windows_)
        if (e->view == view) return e.get();
    return nullptr;
}

WindowEntry* GtkShell::find_by_content(WebKitUserContentManager* content) {
    for (auto& [_, e] : windows_)
        if (e->content == content) return e.get();
    return nullptr;
}

std::vector<std::string> GtkShell::labels() const {
    std::vector<std::string> out;
    for (const auto& [label, _] : windows_) out.push_back(label);
    return out;
}

bool GtkShell::has_window(std::string_view label) {
    return on_main([&] { return find(label) != nullptr; });
}

void GtkShell::present(WindowEntry& entry) {
    gtk_window_deiconify(entry.window);
    gtk_widget_show(GTK_WIDGET(entry.window));
    // Another process asked: focus-stealing prevention needs the server's time on X11.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(entry.window));
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(entry.window, time);
}

void GtkShell::show_window(std::string_view label) {
    std::string name(label);
    post_to_main([self = shared_from_this(), name] {
        if (WindowEntry* e = self->find(name)) self->present(*e);
    });
}

void GtkShell::close_window(std::string_view label) {
    std::string name(label);
    post_to_main([self = shared_from_this(), name] {
        if (WindowEntry* e = self->find(name)) gtk_window_close(e->window);
    });
}

std::expected<void, std::string> GtkShell::set_hit_test(std::string_view label, HitTestFn hit_test) {
    return on_main([&]() -> std::expected<void, std::string> {
        WindowEntry* e = find(label);
        if (e == nullptr) return std::unexpected("no window labelled `" + std::string(label) + "`");
        if (!gtk_widget_get_realized(GTK_WIDGET(e->window)))
            return std::unexpected(std::string("the window has no native surface yet"));
        e->hit_test = std::move(hit_test);
        return {};
    });
}

bool GtkShell::emit(std::string_view name, const JsonText& payload) {
    post_to_main([self = shared_from_this(), n = std::string(name), p = payload.text] {
        for (auto& [_, entry] : self->windows_) self->send_event(*entry, n, p);
    });
    return true;
}

void GtkShell::send_event(WindowEntry& entry, const std::string& name, const std::string& payload) {
    if (!entry.local) return;  // outside pages have no bridge to hear it
    if (entry.loaded && shows_page(entry)) return deliver_event(entry, name, payload);
    entry.pending_events.push(name, payload);
}

void GtkShell::flush_events(WindowEntry& entry) {
    for (const auto& [n, p] : entry.pending_events.take()) deliver_event(entry, n, p);
}

void GtkShell::deliver_event(WindowEntry& entry, const std::string& name, const std::string& payload) {
    // Events are the page's: no other document ever gets one.
    if (!shows_page(entry)) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", name.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
    GVariant* args = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(
        entry.view, "if (typeof window.__OSTREL_EVENT__ === 'function') window.__OSTREL_EVENT__(name, payload);", -1,
        args, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace ostrel::platform::gtk
