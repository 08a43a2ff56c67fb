// The tray icon on AppIndicator (StatusNotifier over D-Bus; a status icon where no host runs).

#include <libayatana-appindicator/app-indicator.h>

#include "platform/gtk/gtk_shell.hpp"

namespace ostrel::platform::gtk {

namespace {

class GtkMenuItemHandle : public MenuItem {
public:
    GtkMenuItemHandle(std::string id, GtkWidget* item) : id_(std::move(id)), item_(item) { g_object_ref_sink(item_); }
    ~GtkMenuItemHandle() override { g_object_unref(item_); }
    const std::string& id() const override { return id_; }
    std::string label() const override {
        const gchar* l = gtk_menu_item_get_label(GTK_MENU_ITEM(item_));
        return l ? l : "";
    }
    std::expected<void, std::string> set_label(std::string_view label) override {
        std::string text(label);
        if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr) ||
            text.find('\0') != std::string::npos)
            return std::unexpected(std::string("the label is not valid UTF-8 text"));
        gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text.c_str());
        return {};
    }
    GtkWidget* widget() const { return item_; }

private:
    std::string id_;
    GtkWidget* item_;
};

struct Tray {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::function<void(const std::string&)> on_menu_event;
    std::vector<std::shared_ptr<MenuItem>> items;
    ~Tray() {
        if (indicator) g_object_unref(indicator);
        if (menu) g_object_unref(menu);
    }
};

struct ActivateData {
    Tray* tray;
    std::string id;
};

}  // namespace

std::expected<std::shared_ptr<MenuItem>, std::string> make_menu_item(std::string id, std::string label) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    if (item == nullptr) return std::unexpected(std::string("cannot create a menu item"));
    gtk_widget_set_sensitive(item, TRUE);
    return std::make_shared<GtkMenuItemHandle>(std::move(id), item);
}

std::expected<std::shared_ptr<void>, std::string> make_tray(GtkShell& shell, TraySpec spec) {
    auto tray = std::make_shared<Tray>();
    tray->on_menu_event = std::move(spec.on_menu_event);
    tray->items = spec.menu;

    // The icon goes to a private runtime folder as a PNG, where the tray host can read it.
    auto folder = runtime_folder(shell.context().config.identifier);
    if (!folder) return std::unexpected(folder.error());
    const std::string icon_name = shell.context().config.identifier + "-tray-" + std::to_string(::getpid());
    const std::string icon_path = (*folder / (icon_name + ".png")).string();
    if (spec.width == 0 || spec.height == 0 || spec.rgba.size() != std::size_t(spec.width) * spec.height * 4)
        return std::unexpected(std::string("the tray icon has no pixels"));
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(spec.width), static_cast<int>(spec.height),
                                                 static_cast<int>(spec.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error ? error->message : "cannot write the tray icon";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }

    tray->menu = gtk_menu_new();
    g_object_ref_sink(tray->menu);
    GtkWidget* first = nullptr;
    for (const auto& item : spec.menu) {
        auto* handle = dynamic_cast<GtkMenuItemHandle*>(item.get());
        if (handle == nullptr) return std::unexpected(std::string("a menu item of another shell"));
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), handle->widget());
        if (first == nullptr) first = handle->widget();
        g_signal_connect_data(
            handle->widget(), "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                auto* a = static_cast<ActivateData*>(d);
                if (a->tray->on_menu_event) a->tray->on_menu_event(a->id);
            }),
            new ActivateData{tray.get(), handle->id()},
            [](gpointer d, GClosure*) { delete static_cast<ActivateData*>(d); }, GConnectFlags(0));
    }
    gtk_widget_show_all(tray->menu);

    tray->indicator = app_indicator_new(shell.context().config.identifier.c_str(), icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (tray->indicator == nullptr) return std::unexpected(std::string("cannot create the tray icon"));
    app_indicator_set_icon_theme_path(tray->indicator, folder->c_str());
    app_indicator_set_icon_full(tray->indicator, icon_name.c_str(), "");
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    // Tray hosts open the menu on a left click and give the application no click of its own;
    // a middle click activates the first item ("Show").
    if (first != nullptr) app_indicator_set_secondary_activate_target(tray->indicator, first);
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::static_pointer_cast<void>(tray);
}

std::expected<std::shared_ptr<MenuItem>, std::string> GtkShell::create_menu_item(std::string id, std::string label) {
    return on_main([&] { return make_menu_item(std::move(id), std::move(label)); });
}

std::expected<void, std::string> GtkShell::create_tray(TraySpec spec) {
    return on_main([&]() -> std::expected<void, std::string> {
        auto tray = make_tray(*this, std::move(spec));
        if (!tray) return std::unexpected(tray.error());
        keep_alive_.push_back(*tray);
        return {};
    });
}

}  // namespace ostrel::platform::gtk
