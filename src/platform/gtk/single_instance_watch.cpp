// The running copy listens for later starts on its socket and hands them to the callback.

#include <glib-unix.h>

#include "platform/gtk/gtk_shell.hpp"

namespace ostrel::platform::gtk {

namespace {

struct Watch {
    GtkShell* shell;
    const SingleInstance* instance;
};

gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* w = static_cast<Watch*>(data);
    if (auto start = w->instance->accept_one()) {
        if (w->shell->hooks().on_second_instance)
            w->shell->hooks().on_second_instance(w->shell->shared_from_this(), start->args, start->cwd);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

void watch_second_starts(GtkShell& shell, const SingleInstance& instance) {
    if (instance.listen_fd() < 0) return;
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, instance.listen_fd(), G_IO_IN, on_readable, new Watch{&shell, &instance},
                       [](gpointer d) { delete static_cast<Watch*>(d); });
}

}  // namespace ostrel::platform::gtk
