/*
 * Answers Discord webhook calls through handlers registered on a shared FakeService, which does
 * the serving and logging. Creating a webhook installs a responder for its POST path, and each
 * normally answered post then registers a DELETE reply for the message it made. The request lists
 * are filters over the service's log, and the network hook is the service's own with Discord's
 * hosts sent to the same port.
 */
#include "web/fake_discord.h"

#include <fstream>

#include "e2e/harness.h"
#include "json/writer.h"

namespace vantle::testing {

namespace fs = std::filesystem;

std::string FakeDiscord::webhook(const std::string& id, const std::string& token) {
    const std::string path = "/api/webhooks/" + id + "/" + token;
    service_.respond("POST", path, [this, path](const FakeRequest&) {
        std::string message;
        {
            // Released before service_.reply below, which takes the service's own mutex, so the
            // two are not held together.
            std::lock_guard lk(mu_);
            auto& queue = scripted_[path];
            if (!queue.empty()) {
                // A scripted answer uses up no id and registers no DELETE: after one scripted 429,
                // the next normal post still gets 1001.
                FakeReply r = queue.front();
                queue.erase(queue.begin());
                return r;
            }
            message = std::to_string(next_id_++);
        }
        service_.reply("DELETE", path + "/messages/" + message, FakeReply{204, ""});
        return FakeReply{200, R"({"id":")" + message + R"(","channel_id":"9","type":0})"};
    });
    return "https://discord.com" + path;
}

void FakeDiscord::script_posts(const std::string& id, const std::string& token, std::vector<FakeReply> replies) {
    std::lock_guard lk(mu_);
    scripted_["/api/webhooks/" + id + "/" + token] = std::move(replies);
}

std::vector<FakeRequest> FakeDiscord::requests() const {
    std::vector<FakeRequest> out;
    for (auto& r : service_.requests())
        if (r.path.rfind("/api/webhooks/", 0) == 0) out.push_back(r);
    return out;
}

std::vector<FakeRequest> FakeDiscord::posts() const {
    std::vector<FakeRequest> out;
    for (auto& r : requests())
        if (r.method == "POST") out.push_back(r);
    return out;
}

std::vector<FakeRequest> FakeDiscord::deletes() const {
    std::vector<FakeRequest> out;
    for (auto& r : requests())
        if (r.method == "DELETE") out.push_back(r);
    return out;
}

web::TestNetwork FakeDiscord::network() const {
    web::TestNetwork n = service_.network();
    for (const auto& host : kDiscordHosts) n.hosts[host] = service_.target();
    return n;
}

void FakeDiscord::use_in_process() {
    service_.use_in_process();
    // Second, because the service's call installs its own hook; that call also makes ~FakeService
    // clear whichever hook is set.
    web::test_hook_testing::set(network());
}

fs::path FakeDiscord::write_hook_file(const fs::path& dir) const {
    const fs::path file = service_.write_hook_file(dir);
    auto doc = json::parse_json(read_file(file)).value();
    for (const auto& host : kDiscordHosts) doc["hosts"][host] = service_.target();
    std::ofstream(file, std::ios::trunc) << json::dump(doc);
    return file;
}

}  // namespace vantle::testing
