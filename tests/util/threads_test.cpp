/*
 * Exercises naming, stack size, panic logging and handle lifetime of threads started through
 * spawn_named_thread, and the process-wide panic hook. The fixture empties the log and routes
 * panic reports into it, so a test can read them back from the log ring once the thread has been
 * joined. Threads write their findings into locals captured by reference, so each test waits for
 * its thread before it reads them or returns.
 */
#include "util/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log.h"

namespace vantle {
namespace {

using ::testing::EndsWith;

class ThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_testing::reset_for_tests();
        // Without this reporter a panic would not reach the ring that log_ring_snapshot reads;
        // TearDown takes it out again.
        set_panic_reporter(&write_log_line);
    }
    void TearDown() override { set_panic_reporter(nullptr); }
};

TEST_F(ThreadsTest, NamedThreadKeepsFullNameAndKernelGetsFifteenBytes) {
    std::string seen;
    // Linux keeps 16 bytes per thread name, terminator included, so the 21-character name is cut
    // to its first 15.
    char kernel[64] = {};
    auto t = spawn_named_thread("vantle-capture-health", [&] {
        seen = current_thread_name();
        pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    });
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t->joinable());
    t->join();
    EXPECT_FALSE(t->joinable());
    EXPECT_EQ(seen, "vantle-capture-health");
    EXPECT_STREQ(kernel, "vantle-capture-");
}

TEST_F(ThreadsTest, NamesOfMainAndUnnamedThreads) {
    EXPECT_EQ(current_thread_name(), "main");
    std::string seen;
    auto t = spawn_named_thread("", [&] { seen = current_thread_name(); });
    ASSERT_TRUE(t.ok());
    t->join();
    EXPECT_EQ(seen, "<unnamed>");
}

TEST_F(ThreadsTest, CustomStackSizeIsHonoured) {
    std::size_t stack = 0;
    auto t = spawn_named_thread(
        "child-guard",
        [&] {
            pthread_attr_t attr;
            // Fills attr from the running thread, so the size read is the one in force and not the
            // one requested.
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        },
        65536);
    ASSERT_TRUE(t.ok());
    t->join();
    EXPECT_EQ(stack, 65536u);
}

TEST_F(ThreadsTest, PanicIsLoggedWithTheThreadsNameAndOnlyThatThreadEnds) {
    auto named = spawn_named_thread("vantled-command-worker",
                                    [] { throw std::runtime_error("index out of range"); });
    ASSERT_TRUE(named.ok());
    named->join();
    // An int carries no message, so the log line falls back to "unknown panic".
    auto unnamed = spawn_named_thread("", [] { throw 42; });
    ASSERT_TRUE(unnamed.ok());
    unnamed->join();

    const auto ring = log_ring_snapshot();
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_THAT(ring[0], EndsWith("] PANIC on thread vantled-command-worker: index out of range"));
    EXPECT_THAT(ring[1], EndsWith("] PANIC on thread <unnamed>: unknown panic"));
}

TEST_F(ThreadsTest, DroppedHandleDetachesInsteadOfEndingTheProcess) {
    // With the handle gone there is nothing to join; this flag is the only sign that the thread
    // ran, and waiting for it keeps the captured local alive until it is written.
    std::atomic<bool> ran{false};
    {
        auto t = spawn_named_thread("short", [&] { ran = true; });
        ASSERT_TRUE(t.ok());
    }
    while (!ran) std::this_thread::yield();
}

TEST(PanicPayload, Texts) {
    EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::logic_error("bad"))), "bad");
    EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::string("owned"))), "owned");
    EXPECT_EQ(panic_payload_text(std::make_exception_ptr<const char*>("literal")), "literal");
    // An empty what() counts as no text, just like a payload of unknown type or a null pointer.
    EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::runtime_error(""))), "unknown panic");
    EXPECT_EQ(panic_payload_text(std::make_exception_ptr(7)), "unknown panic");
    EXPECT_EQ(panic_payload_text(nullptr), "unknown panic");
}

TEST(PanicHookDeathTest, UncaughtExceptionIsLoggedThenThePreviousHandlerRuns) {
    // The threadsafe style runs the test binary afresh for the child, which suits a statement that
    // starts threads itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            install_panic_hook();
            install_panic_hook();  // a second install must not chain the hook to itself
            std::thread worker([] {
                // A plain std::thread has no name of its own here, so the worker sets the one the
                // hook should print.
                set_current_thread_name("vantled-command");
                throw std::runtime_error("state lock lost");
            });
            worker.join();
        },
        "PANIC on thread vantled-command: state lock lost(.|\n)*terminate called after throwing");
}

}  // namespace
}  // namespace vantle
