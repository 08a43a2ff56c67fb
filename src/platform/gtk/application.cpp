// The application and its main loop: single-instance check, GTK start, the web context, the
// main window, the set-up hook, the loop and the exit status.

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "models/text.hpp"
#include "platform/crypto.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/page_process.hpp"
#include "platform/paths.hpp"

namespace ostrel::platform::gtk {

namespace {

GThread* g_main_thread = nullptr;

// A call posted from another thread reaches the main loop through GLib's own lock, which a
// ThreadSanitizer build cannot see (GLib is not built with it): the hand-over is told to it here.
gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(fn);
#endif
    (*fn)();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Empty when no random source answers: a guessable token would let any frame use the bridge,
// so the program does not start without one.
std::string random_token() {
    auto bytes = random_bytes(24);
    if (!bytes) return {};
    return models::to_hex(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
}

// With software GL, WebKit's GPU painting threads and its compositor drawing at the same time
// end the page's process in the software rasteriser (swrast_dri.so) now and then, under load
// within a minute or two of steady repainting. Without GPU painting threads the page's tiles are
// painted by its CPU painting threads and only composited with GL, which holds. A value the user
// set stays. Set before any thread of GTK or WebKit reads the environment.
void keep_software_gl_to_one_thread() {
    if (auto value = gpu_painting_threads(std::getenv(kGpuPaintingThreadsVariable), software_gl))
        setenv(kGpuPaintingThreadsVariable, value->c_str(), 0);
}

}  // namespace

bool on_main_thread() { return g_main_thread != nullptr && g_thread_self() == g_main_thread; }

void post_to_main(std::function<void()> fn) {
    auto* call = new std::function<void()>(std::move(fn));
#if defined(__SANITIZE_THREAD__)
    __tsan_release(call);
#endif
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, call, free_posted);
}

GtkShell::GtkShell(std::shared_ptr<const config::AppContext> context, DesktopHooks hooks, DesktopOptions options)
    : context_(std::move(context)), hooks_(std::move(hooks)), options_(std::move(options)), token_(random_token()) {}

GtkShell::~GtkShell() = default;

std::expected<std::filesystem::path, std::string> GtkShell::app_data_folder() const {
    return platform::app_data_folder();
}

void GtkShell::request_exit(int status) {
    post_to_main([self = shared_from_this(), status] {
        if (!self->exit_status_) self->exit_status_ = status;
        gtk_main_quit();
    });
}

int run_desktop(std::shared_ptr<const config::AppContext> context, DesktopHooks hooks, DesktopOptions options) {
    // A later copy hands over before it shows anything.
    SecondStart me;
    if (char* cwd = g_get_current_dir()) {
        me.cwd = cwd;
        g_free(cwd);
    }
    me.args = options.args;
    auto instance = SingleInstance::acquire(context->config.identifier, me);
    if (instance && instance->role() == SingleInstance::Role::HandedOver) return 0;
    if (!instance) std::fprintf(stderr, "single instance: %s\n", instance.error().c_str());

    keep_software_gl_to_one_thread();
    int argc = 0;
    if (!gtk_init_check(&argc, nullptr)) {
        std::fprintf(stderr, "error while running the application: cannot open the display\n");
        return 101;
    }
    g_main_thread = g_thread_self();
    // The page is dark: what the toolkit draws for it (the list a drop-down opens, the dialogs)
    // is dark too.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    g_set_prgname(context->config.identifier.c_str());
    g_set_application_name(context->config.product_name.c_str());

    auto shell = std::make_shared<GtkShell>(std::move(context), std::move(hooks), std::move(options));
    if (shell->bridge_token().empty()) {
        std::fprintf(stderr, "error while running the application: no random source for the page's bridge token\n");
        return 101;
    }
    shell->init_web_context();
    if (instance) watch_second_starts(*shell, *instance);

    const auto& config = shell->context().config;
    for (const auto& w : config.windows) {
        if (!w.create) continue;
        if (auto made = shell->create_main_window(w); !made) {
            std::fprintf(stderr, "error while running the application: %s\n", made.error().c_str());
            return 101;
        }
    }
    if (shell->hooks().setup) {
        auto set_up = shell->hooks().setup(shell);
        if (!set_up) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         set_up.error().c_str());
            std::fflush(stderr);
            std::abort();
        }
    }
    if (!shell->exiting()) gtk_main();
    return shell->exit_status();
}

}  // namespace ostrel::platform::gtk
