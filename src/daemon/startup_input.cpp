#include "daemon/startup_input.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/log.h"
#include "util/text.h"

namespace vantle {

StartupInput::StartupInput(int in_fd, std::shared_ptr<ReplyWriter> out) : out_(std::move(out)), reader_(in_fd) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
        stop_[0] = stop_[1] = -1;
        return;
    }
    auto started = spawn_named_thread("stdin-watch", [this] { watch(); });
    if (started.ok()) watcher_ = std::move(*started);
}

StartupInput::~StartupInput() {
    (void)finish();
    for (int fd : stop_)
        if (fd >= 0) ::close(fd);
}

bool StartupInput::quit() const {
    std::lock_guard lk(shared_->mu);
    return shared_->quit;
}

bool StartupInput::close_start() {
    std::lock_guard lk(shared_->mu);
    if (shared_->quit) return false;
    shared_->closed = true;
    return true;
}

void StartupInput::watch() {
    while (true) {
        LineReader::Got got = reader_.next_unless(stop_[0]);
        // Stopped: the command loop reads on. The end of input: the start goes on, and the
        // loop ends once it is over.
        if (got.stopped || !got.line) return;
        // A line that is not UTF-8 ends the loop, after the start, as at any other time.
        if (!text::is_valid_utf8(*got.line)) {
            reader_.put_back(std::move(*got.line));
            return;
        }
        const std::string_view text = request_text(*got.line);
        // A blank line asks nothing: the loop would pass over it too.
        if (text.empty()) continue;
        auto quit = quit_request(text);
        if (!quit) {
            // The first request waits for the start, and so does everything behind it.
            reader_.put_back(std::move(*got.line));
            return;
        }
        {
            std::lock_guard lk(shared_->mu);
            if (shared_->closed) {
                // Too late for the start: the command loop answers it after
                // `daemon-ready`.
                reader_.put_back(std::move(*got.line));
                return;
            }
            // Taken before it is answered: a check on the main thread that comes after
            // this cannot miss it and go on to `daemon-ready` behind `bye`.
            write_log_line("vantled: quit during start-up");
            shared_->quit = true;
            shared_->cv.notify_all();
        }
        reply_bye(*out_, *quit);
        return;
    }
}

bool StartupInput::run_step(std::function<void()> step) {
    if (quit()) return false;
    struct Done {
        std::shared_ptr<Shared> shared;
        std::shared_ptr<bool> flag;
        ~Done() {
            std::lock_guard lk(shared->mu);
            *flag = true;
            shared->cv.notify_all();
        }
    };
    auto done = std::make_shared<bool>(false);
    auto body = std::make_shared<std::function<void()>>(std::move(step));
    auto started = spawn_named_thread("vantled-start", [body, shared = shared_, done] {
        // Marks the step done even when it panics.
        Done mark{shared, done};
        (*body)();
    });
    if (!started.ok()) {
        // No thread: the step runs here, and a quit waits for it.
        (*body)();
        return !quit();
    }
    started->detach();
    std::unique_lock lk(shared_->mu);
    shared_->cv.wait(lk, [&] { return *done || shared_->quit; });
    return !shared_->quit;
}

LineReader StartupInput::finish() {
    if (watcher_.joinable()) {
        if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
        watcher_.join();
    }
    return std::move(reader_);
}

}  // namespace vantle
