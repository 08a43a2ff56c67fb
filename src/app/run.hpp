#pragma once
// Start-up of the desktop program: from the entry point to the running event loop and out.

namespace ostrel::app {

// Builds the embedded page table, the application context (on a thread with an 8 MiB stack,
// joined), the desktop shell with its single-instance hand-over, set-up hook and dispatcher,
// then runs the event loop. Ends the process with the application's exit status.
// "--automation" lets WebDriver drive the web views (tests).
[[noreturn]] void run(int argc, char** argv);

}  // namespace ostrel::app
