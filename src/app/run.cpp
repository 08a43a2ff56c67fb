/*
 * Starts the desktop program and never returns. It copies the command-line arguments into the
 * shell options and builds the application context on a separate thread with an 8 MiB stack,
 * waiting for that thread to finish. It then wires hooks for set-up, second instances, command
 * dispatch and the page-stopped message, and hands them to run_desktop. Every way out goes through
 * finish, which flushes all output and ends the process with _Exit, so no destructors or static
 * clean-up run.
 */
#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app/embedded_page.hpp"
#include "app/page_stopped.hpp"
#include "app/setup.hpp"
#include "commands/dispatch/dispatcher.hpp"
#include "platform/gtk/desktop.hpp"

namespace ostrel::app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    config::EmbeddedAssets assets;
    std::shared_ptr<const config::AppContext> context;
};

// This runs on the worker thread. Any exception leaves context empty, which run reports after the
// join and ends with status 101.
void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = std::make_shared<const config::AppContext>(config::build_app_context(std::move(job->assets)));
    } catch (...) {
        job->context.reset();
    }
    return nullptr;
}

[[noreturn]] void finish(int status) {
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // _Exit skips the leak check a sanitizer build makes at exit: it is made here.
    __lsan_do_leak_check();
#endif
    // Command tasks still running are abandoned with the process.
    std::_Exit(status);
}

}  // namespace

void run(int argc, char** argv) {
    platform::gtk::DesktopOptions options;
    // Every argument after the program name is passed on. Only an exact "--automation" also sets
    // the flag.
    for (int i = 1; i < argc; ++i) {
        options.args.emplace_back(argv[i]);
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    }

    // The job lives in this stack frame. The join below must happen before job is read, both for
    // the result and to keep the thread's pointer into this frame valid.
    ContextJob job{embedded_page_assets(), nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    if (int err = pthread_create(&thread, &attr, build_context, &job); err != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
        finish(101);
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the generated application context failed during creation\n");
        finish(101);
    }

    auto context = job.context;
    platform::gtk::DesktopHooks hooks;
    // The lambda holds its own shared_ptr to the context, so the context lives as long as the
    // hook, not just this function.
    hooks.setup = [context](const AppHandle& app) { return setup(app, *context); };
    hooks.on_second_instance = on_second_instance;
    // A command answers through respond: its JSON text on success, its error otherwise. A name the
    // dispatcher does not know is answered at once with command_not_found.
    hooks.invoke_handler = [](const AppHandle& app, std::string name, nlohmann::json args,
                              platform::gtk::PageResponder respond) {
        commands::CommandCall call{name, std::move(args),
                                   [respond](commands::CommandResult r) {
                                       if (r) {
                                           respond(std::move(r->text));
                                       } else {
                                           respond(std::unexpected(std::move(r.error())));
                                       }
                                   },
                                   app};
        if (!commands::invoke_handler(std::move(call))) respond(std::unexpected(commands::command_not_found(name)));
    };
    hooks.page_stopped_message = [](const AppHandle& app, const std::vector<std::string>& system_languages) {
        return page_stopped_message(app, system_languages);
    };
    finish(platform::gtk::run_desktop(context, std::move(hooks), std::move(options)));
}

}  // namespace ostrel::app
