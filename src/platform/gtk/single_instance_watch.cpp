// The running copy takes later starts on the single-instance socket's own thread (a caller that
// is slow to send can never hold the main loop) and hands them to the callback on the main thread.

#include "platform/gtk/gtk_shell.hpp"

namespace ostrel::platform::gtk {

void watch_second_starts(GtkShell& shell, SingleInstance& instance) {
    std::weak_ptr<GtkShell> weak = shell.shared_from_this();
    instance.serve([weak](SecondStart start) {
        post_to_main([weak, start = std::move(start)] {
            auto self = weak.lock();
            if (self && self->hooks().on_second_instance)
                self->hooks().on_second_instance(self, start.args, start.cwd);
        });
    });
}

}  // namespace ostrel::platform::gtk
