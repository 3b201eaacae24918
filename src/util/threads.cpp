/*
 * Starts pthreads with a chosen name and stack size, and turns an exception that leaves a thread's
 * body into one reported line. spawn_named_thread hands a heap-allocated StartInfo to thread_main,
 * which takes ownership, sets the name, runs the body and passes a caught exception through
 * panic_payload_text to report_panic. The full name lives in a thread-local string that the report
 * uses, while the kernel gets a shortened copy. The reporter and the marked main thread are
 * process-wide atomics.
 */
#include "util/threads.h"

#include <cxxabi.h>
#include <cstdio>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "util/text.h"

namespace vantle {

namespace {

// The kernel keeps 15 bytes of a thread's name (16 with the terminating zero).
constexpr std::size_t KERNEL_NAME_BYTES = 15;

thread_local std::string t_name;  // empty: the daemon gave this thread no name

// Starts as the id that no running thread has, so until mark_main_thread is called the process id
// test decides.
std::atomic<std::thread::id> g_main_thread{};

void stderr_panic_line(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

std::atomic<PanicReporter> g_panic_reporter{&stderr_panic_line};

bool is_main_thread() {
    if (g_main_thread.load() == std::this_thread::get_id()) return true;
    // The first thread of a process has the process's id as its thread id.
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

struct StartInfo {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    std::unique_ptr<StartInfo> info(static_cast<StartInfo*>(arg));
    try {
        if (!info->name.empty()) set_current_thread_name(info->name);
        info->body();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation unwinds through here and must not be swallowed
    } catch (...) {
        report_panic(panic_payload_text(std::current_exception()));
    }
    return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
    // One object alone may join or detach a handle, so the source gives up its claim.
    other.joinable_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        detach();
        handle_ = other.handle_;
        joinable_ = other.joinable_;
        other.joinable_ = false;
    }
    return *this;
}

// Destroying a Thread does not wait: the thread runs on detached, so its body must not depend on
// data that ends with the owner.
Thread::~Thread() { detach(); }

void Thread::join() {
    if (!joinable_) return;
    // Cleared first so that a second join, or the destructor afterwards, leaves the spent handle
    // alone.
    joinable_ = false;
    ::pthread_join(handle_, nullptr);
}

void Thread::detach() {
    if (!joinable_) return;
    joinable_ = false;
    ::pthread_detach(handle_);
}

std::string current_thread_name() {
    if (!t_name.empty()) return t_name;
    return is_main_thread() ? "main" : "<unnamed>";
}

void set_current_thread_name(const std::string& name) {
    t_name = name;
    // An empty name clears the thread-local one but leaves the kernel's name as it was.
    if (name.empty()) return;
    // Cut at a character boundary so the kernel's copy stays readable UTF-8.
    std::string kernel_name(text::cut_at_boundary(name, KERNEL_NAME_BYTES));
    // If bytes 1 to 15 of a longer name are all continuation bytes, the boundary cut backs off to
    // nothing; a raw cut is used instead.
    if (kernel_name.empty()) kernel_name = name.substr(0, KERNEL_NAME_BYTES);
    ::pthread_setname_np(::pthread_self(), kernel_name.c_str());  // best effort
}

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

Result<Thread> spawn_named_thread(std::string name, std::function<void()> body,
                                  std::size_t stack_bytes) {
    std::size_t stack = stack_bytes == 0 ? DEFAULT_THREAD_STACK_BYTES : stack_bytes;
    // pthread_attr_setstacksize refuses sizes below this minimum, so a small request is raised
    // rather than failed.
    if (stack < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;

    pthread_attr_t attr;
    // The pthread calls return the error number instead of setting errno, hence `rc` in the
    // messages.
    int rc = ::pthread_attr_init(&attr);
    if (rc != 0) return Err(std::error_code(rc, std::system_category()).message());
    rc = ::pthread_attr_setstacksize(&attr, stack);
    if (rc != 0) {
        ::pthread_attr_destroy(&attr);
        return Err(std::error_code(rc, std::system_category()).message());
    }

    auto info = std::make_unique<StartInfo>(StartInfo{std::move(name), std::move(body)});
    pthread_t handle;
    rc = ::pthread_create(&handle, &attr, &thread_main, info.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return Err(std::error_code(rc, std::system_category()).message());
    // Until here a failure frees `info` on return. The new thread may already have deleted the
    // object, so it must not be read after pthread_create succeeds; release merely drops the
    // pointer.
    info.release();  // owned by the new thread now
    return Thread(handle);
}

std::string panic_payload_text(std::exception_ptr e) {
    if (!e) return "unknown panic";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        const char* what = ex.what();
        if (what != nullptr && *what != '\0') return what;
    } catch (const std::string& s) {
        if (!s.empty()) return s;
    } catch (const char* s) {
        if (s != nullptr && *s != '\0') return s;
    } catch (...) {
    }
    // Also reached when the exception's text is null or empty, so the result is never empty.
    return "unknown panic";
}

void report_panic(const std::string& what) {
    // The line is a temporary that ends with this call; a reporter that wants to keep it must copy
    // it.
    g_panic_reporter.load()("PANIC on thread " + current_thread_name() + ": " + what);
}

void set_panic_reporter(PanicReporter reporter) {
    // Null restores the stderr reporter, so report_panic can call the stored pointer without a
    // check.
    g_panic_reporter.store(reporter != nullptr ? reporter : &stderr_panic_line);
}

}  // namespace vantle
