// Discord's webhook API on the fake HTTPS service: Discord's four webhook hosts are
// sent to the same fake (in process, or through the hook file of a test-recorder
// daemon; a normal-mode daemon refuses hosts outside ".test"). A webhook posts
// messages with ids from 1001 on and deletes them; answers can be scripted per post.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "web/fake_service.h"

namespace vantle::testing {

inline const std::vector<std::string> kDiscordHosts = {"discord.com", "discordapp.com", "canary.discord.com",
                                                       "ptb.discord.com"};

class FakeDiscord {
public:
    explicit FakeDiscord(FakeService& service) : service_(service) {}

    // Serves the webhook `id`/`token` on discord.com; its URL.
    std::string webhook(const std::string& id, const std::string& token);
    // Answers for the next posts to that webhook, one per post, before the normal one.
    void script_posts(const std::string& id, const std::string& token, std::vector<FakeReply> replies);

    // Every request that reached a webhook path (posts and deletes), in order.
    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> posts() const;
    std::vector<FakeRequest> deletes() const;

    // The service's hook with Discord's hosts added.
    web::TestNetwork network() const;
    void use_in_process();
    std::filesystem::path write_hook_file(const std::filesystem::path& dir) const;

private:
    FakeService& service_;
    mutable std::mutex mu_;
    int next_id_ = 1001;
    std::map<std::string, std::vector<FakeReply>> scripted_;  // by webhook path
};

}  // namespace vantle::testing
