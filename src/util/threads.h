// Named threads. The full name is kept for log lines; the kernel only keeps 15 bytes.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle {

// A started thread. Unlike std::thread it may carry its own stack size; like a detached
// worker, dropping a handle that was neither joined nor detached detaches the thread
// (it is never a reason to end the process).
class Thread {
public:
    Thread() = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    bool joinable() const { return joinable_; }
    // Waits for the thread to end; does nothing on a handle that is not joinable.
    void join();
    // Lets the thread run on its own; does nothing on a handle that is not joinable.
    void detach();

private:
    friend Result<Thread> spawn_named_thread(std::string, std::function<void()>, std::size_t);
    explicit Thread(pthread_t handle) : handle_(handle), joinable_(true) {}

    pthread_t handle_{};
    bool joinable_ = false;
};

inline constexpr std::size_t DEFAULT_THREAD_STACK_BYTES = 2 * 1024 * 1024;

// The name the daemon gave the calling thread: its full name when it was started by
// spawn_named_thread (or set_current_thread_name), "main" for the process's main
// thread, else "<unnamed>".
std::string current_thread_name();

// Records the full name for log lines and gives the kernel its first 15 bytes.
void set_current_thread_name(const std::string& name);

// Marks the calling thread as the process's main thread (called once from main).
void mark_main_thread();

// Starts a detached-capable thread that carries `name` (empty: unnamed). The body runs
// under a catch-all: an exception that escapes it is a panic, logged as
// "PANIC on thread {name}: {what}", and only that thread ends.
// stack_bytes 0 means the default stack (2 MiB). Fails with the system's text when the
// system refuses a new thread.
Result<Thread> spawn_named_thread(std::string name, std::function<void()> body,
                                  std::size_t stack_bytes = 0);

// The text of a caught panic: the exception's what(), or "unknown panic".
std::string panic_payload_text(std::exception_ptr e);

// Reports a panic as the line "PANIC on thread {name}: {what}" through the panic
// reporter: a plain stderr line until start-up hands in the program log's writer.
void report_panic(const std::string& what);

// Where panic lines go (a plain function: it may run while the process terminates).
// Null puts back the stderr line.
using PanicReporter = void (*)(std::string_view line);
void set_panic_reporter(PanicReporter reporter);

}  // namespace vantle
