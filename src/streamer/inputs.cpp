/*
 * Carries inputs from many senders to one receiver through a shared queue, guarded by a mutex and
 * a condition variable. Each live sender is counted in the shared core, and the receiver learns
 * from a count of zero that nothing more can come. When the receiver goes, it marks the core, and
 * later sends return false.
 */
#include "streamer/inputs.h"

namespace vantle::streamer {

const char* chat_state_name(ChatState s) {
    switch (s) {
        case ChatState::Connecting: return "connecting";
        case ChatState::Connected: return "connected";
        case ChatState::Failed: return "failed";
    }
    return "failed";
}

StreamerSender::StreamerSender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {
    if (core_) {
        std::lock_guard lk(core_->mu);
        ++core_->senders;
    }
}

StreamerSender::StreamerSender(const StreamerSender& o) : StreamerSender(o.core_) {}

StreamerSender& StreamerSender::operator=(const StreamerSender& o) {
    // The temporary copy raises the count first, and the move assignment then releases the old
    // channel.
    if (this != &o) *this = StreamerSender(o);
    return *this;
}

StreamerSender& StreamerSender::operator=(StreamerSender&& o) noexcept {
    if (this != &o) {
        release();
        // The source is left without a core, so its destructor does not lower the count a second
        // time.
        core_ = std::move(o.core_);
    }
    return *this;
}

StreamerSender::~StreamerSender() { release(); }

void StreamerSender::release() {
    if (!core_) return;
    {
        std::lock_guard lk(core_->mu);
        --core_->senders;
    }
    // Wakes a waiting receiver, which would otherwise notice the last sender's end only at its
    // deadline.
    core_->cv.notify_all();
    core_.reset();
}

bool StreamerSender::send(StreamerInput input) const {
    if (!core_) return false;
    {
        std::lock_guard lk(core_->mu);
        if (core_->receiver_gone) return false;
        core_->queue.push_back(std::move(input));
    }
    core_->cv.notify_one();
    return true;
}

StreamerReceiver::~StreamerReceiver() {
    if (!core_) return;
    std::deque<StreamerInput> dropped;  // replies in it are released after the unlock
    std::lock_guard lk(core_->mu);
    core_->receiver_gone = true;
    dropped.swap(core_->queue);
}

StreamerReceiver::Got StreamerReceiver::receive(std::chrono::steady_clock::time_point deadline,
                                                std::optional<StreamerInput>& out) {
    std::unique_lock lk(core_->mu);
    core_->cv.wait_until(lk, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; });
    // Looks at the queue before the sender count, so messages left by departed senders are still
    // delivered before Closed.
    if (!core_->queue.empty()) {
        out.emplace(std::move(core_->queue.front()));
        core_->queue.pop_front();
        return Got::Message;
    }
    return core_->senders == 0 ? Got::Closed : Got::Timeout;
}

std::pair<StreamerSender, StreamerReceiver> make_streamer_channel() {
    auto core = std::make_shared<detail::ChannelCore>();
    return {StreamerSender(core), StreamerReceiver(core)};
}

}  // namespace vantle::streamer
