#pragma once

#include <functional>

// The toolkit's thread: the process's first thread runs the GLib main loop
// (GTK and WebKitGTK), and every toolkit call must happen there. These helpers
// move work onto it.
//
// Work posted from other threads runs in the order it was posted (one queue
// for both helpers), dispatched by the default main context whenever the main
// thread iterates it (gtk_main, g_main_loop_run, g_main_context_iteration).
namespace VORERaruz::MainThread {

// True on the process's first thread.
bool IsMainThread();

// Runs `work` on the main thread and returns when it has run. On the main
// thread it runs at once (inline), so a call there never deadlocks. From
// another thread it waits without a time limit: the caller must not hold
// anything the main thread waits for.
void RunAndWait(const std::function<void()>& work);

// Queues `work` for the main thread and returns at once; on the main thread it
// is queued too (it runs at the next iteration, after what is already queued).
void Post(std::function<void()> work);

}  // namespace VORERaruz::MainThread
