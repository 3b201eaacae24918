/*
 * Follows the game's log from a detached thread and turns chat lines about the local player into
 * events. Poll starts one watcher per game process, beginning at the current end of the log, after
 * searching the log's start for the player's name. About once a second the watcher passes new text
 * through minecraft_lines to mc_line, which either learns the player or recognises an advancement,
 * challenge, death or kill. The stop flag and the status block are shared between the two threads,
 * the status under its mutex; the watcher alone touches the tail and the player once it runs.
 */
#include "autoclip/sources/minecraft.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "detection/context_watch.h"
#include "util/log_tail.h"
#include "util/text.h"
#include "util/threads.h"

namespace vantle::autoclip {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFirstPlayerBytes = 524288;

// Matched right after the player's name and one space, so "was " alone covers "was slain by", "was
// shot by" and the like.
constexpr std::string_view kDeathPhrases[] = {
    "was ", "died", "drowned", "blew up", "fell ", "hit the ground too hard", "experienced kinetic energy",
    "went up in flames", "went off with a bang", "walked into ", "walked on danger zone", "burned to death",
    "suffocated in a wall", "starved to death", "froze to death", "withered away", "left the confines of this world",
    "didn't want to live in the same world as", "discovered the floor was lava", "burnt to a crisp",
    "tried to swim in lava"};

AutoEvent mc_event(std::string label, std::uint8_t kind, std::uint32_t priority, std::uint64_t hold,
                   std::uint64_t at_ms) {
    AutoEvent e;
    e.label = std::move(label);
    e.kind = kind;
    e.priority = priority;
    e.hold_ms = hold;
    e.at_ms = at_ms;
    return e;
}

// "[Title]" after the prefix, trimmed: the title (at most 48 characters).
std::optional<std::string> mc_bracketed_title(std::string_view rest) {
    rest = text::trim(rest);
    // The bracket must close the text: "[Stone Age]" gives "Stone Age", while "[Stone Age]!" and
    // "[]" give none.
    if (rest.size() < 3 || rest.front() != '[' || rest.back() != ']') return std::nullopt;
    rest = rest.substr(1, rest.size() - 2);
    if (rest.empty()) return std::nullopt;
    return std::string(text::take_chars(rest, 48));
}

// Drops each § together with the character after it, so "§aHi" becomes "Hi". Without this, colour
// codes would break the name and phrase comparisons in mc_line.
std::string mc_strip_formatting(std::string_view s) {
    constexpr std::string_view kFormatMark = "\xC2\xA7";  // §
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.substr(i).starts_with(kFormatMark)) {
            i += kFormatMark.size();
            if (i < s.size()) {
                // Skip one whole character.
                const auto b = static_cast<unsigned char>(s[i]);
                // The lead byte gives the length of the UTF-8 character; a stray continuation byte
                // counts as one, and the min below keeps a cut-off character from running past the
                // end.
                std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
                i += std::min(len, s.size() - i);
            }
            continue;
        }
        out += s[i++];
    }
    return out;
}

// Adds at most one event per line. The tests run from specific to general, and a line that opens
// with the player's name never reaches the kill test, so the player's own death cannot count as a
// kill.
void mc_line(std::string_view line, std::optional<std::string>& player, std::uint64_t now_ms,
              std::vector<AutoEvent>& out) {
    if (auto name = parse_setting_user(line)) {
        player = std::move(name);
        return;
    }
    // The first "]: " ends the log's own prefix, as in "[12:00:00] [Render thread/INFO]: [CHAT]
    // text"; a later one belongs to the message.
    const auto cut = line.find("]: ");
    if (cut == std::string_view::npos) return;
    std::string_view msg = line.substr(cut + 3);
    if (msg.starts_with("[System] ")) msg.remove_prefix(9);
    if (!msg.starts_with("[CHAT] ")) return;
    msg.remove_prefix(7);
    // Until a name is known, no chat line can be assigned to the player, so all of them are
    // dropped.
    if (!player) return;
    const std::string clean = mc_strip_formatting(msg);
    // Chat written as "<name> text" must not pass for a game message, whatever it quotes.
    if (clean.starts_with('<') || clean.starts_with('[')) return;
    const std::string& p = *player;
    // The space after the name keeps the player "Max" from matching "Maxine died"; the size test
    // comes first because it guards the index.
    if (clean.size() > p.size() && clean.starts_with(p) && clean[p.size()] == ' ') {
        const std::string_view rest = std::string_view(clean).substr(p.size() + 1);
        if (rest.starts_with("has made the advancement ")) {
            if (auto t = mc_bracketed_title(rest.substr(25))) out.push_back(mc_event(*t, McAdvancement, 5, 0, now_ms));
            return;
        }
        for (std::string_view prefix : {std::string_view("has completed the challenge "), std::string_view("has reached the goal ")})
            if (rest.starts_with(prefix)) {
                if (auto t = mc_bracketed_title(rest.substr(prefix.size()))) out.push_back(mc_event(*t, McChallenge, 20, 0, now_ms));
                return;
            }
        for (std::string_view d : kDeathPhrases)
            if (rest.starts_with(d)) {
                out.push_back(mc_event("Death", McDeath, 3, 0, now_ms));
                return;
            }
        return;
    }
    // The rest looks for another's death by the player's hand: with the player "Me", "Zombie was
    // slain by Me using [Axe]" is a kill, found through " by Me using ".
    const auto was = clean.find(" was ");
    if (was == std::string::npos || was == 0) return;
    const std::string_view victim = std::string_view(clean).substr(0, was);
    // These marks in front of " was " point to a speaker's name and thus to chat on servers with
    // their own format.
    if (victim.find("\xC2\xBB") != std::string_view::npos || victim.find(':') != std::string_view::npos ||
        victim.find('>') != std::string_view::npos)
        return;
    const std::string_view from_was = std::string_view(clean).substr(was);
    if (clean.ends_with(" by " + p) || from_was.find(" by " + p + " using ") != std::string_view::npos)
        out.push_back(mc_event("Kill", McKill, 10, 8000, now_ms));
}

// Owns its tail and player by value and shares the rest, so it can outlive the McSource that
// started it. The mutex is held only to write the status, never while reading the log or sending
// events.
void mc_watch_loop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<McStatus> status, AutoEventSink sink,
                   LogTail tail, std::optional<std::string> player) {
    std::vector<AutoEvent> out;
    while (!stop->load()) {
        const std::uint64_t now_ms = wall_ms_now();
        const auto text = read_new_log_lines(tail);
        std::error_code ec;
        const bool exists = fs::exists(tail.path, ec);
        {
            std::lock_guard<std::mutex> lk(status->mu);
            status->log_exists = exists;
            if (text) status->last_data_ms = now_ms;
        }
        if (text) {
            out.clear();
            minecraft_lines(*text, player, now_ms, out);
            for (auto& ev : out) sink.send_event(std::move(ev));
        }
        {
            std::lock_guard<std::mutex> lk(status->mu);
            status->player_known = player.has_value();
        }
        // Twenty naps of 50 ms make up the second, so a stop is noticed after about 50 ms instead
        // of a full second.
        for (int i = 0; i < 20 && !stop->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

// Needs the text directly after the log prefix, so a chat message that quotes "Setting user: " is
// not accepted. A name that is empty or contains whitespace gives none.
std::optional<std::string> parse_setting_user(std::string_view line) {
    const auto cut = line.find("]: ");
    if (cut == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(cut + 3);
    constexpr std::string_view kPrefix = "Setting user: ";
    if (rest.size() < kPrefix.size() || !rest.starts_with(kPrefix)) return std::nullopt;
    const std::string_view name = text::trim(rest.substr(kPrefix.size()));
    if (name.empty()) return std::nullopt;
    for (char32_t c : text::to_u32(name))
        if (text::is_unicode_whitespace(c)) return std::nullopt;
    return std::string(name);
}

void minecraft_lines(std::string_view text, std::optional<std::string>& player, std::uint64_t now_ms,
                     std::vector<AutoEvent>& out) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Takes off the CR of a CRLF ending, which would otherwise spoil the tests on how a line
        // ends, such as the closing ']' or " by " plus the name.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        mc_line(line, player, now_ms, out);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

McSource::McSource() = default;
McSource::~McSource() { stop(); }

void McSource::poll(const AutoContext& ctx) {
    if (ctx.running() != Mc || !ctx.title_on(Mc)) return stop();
    const std::uint32_t pid = (*ctx.game)->pid;
    // A restarted game has a new pid and therefore gets a new watcher and a new search for the
    // name.
    if (running_ && running_->pid == pid) return;
    stop();
    LogTail tail;
    tail.path = detection::minecraft_dir(pid) / "logs" / "latest.log";
    // The size is taken before the search below, so lines written during the search still reach
    // the watcher. With no log yet the offset is 0 and the file is read from its start once it
    // appears.
    tail.offset = log_file_size(tail.path).value_or(0);
    // The player named in the log as it stands: history is not replayed, but the
    // "Setting user" line of this session was written before we looked.
    std::optional<std::string> player;
    if (std::ifstream in(tail.path, std::ios::binary); in) {
        std::string head(kFirstPlayerBytes, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        // A log shorter than the buffer ends the read early; gcount cuts off the unused zero
        // bytes.
        head.resize(static_cast<std::size_t>(in.gcount()));
        const std::string decoded = text::lossy_utf8(head);
        std::string_view t = decoded;
        while (!t.empty() && !player) {
            const auto nl = t.find('\n');
            player = parse_setting_user(t.substr(0, nl));
            if (nl == std::string_view::npos) break;
            t.remove_prefix(nl + 1);
        }
    }
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto status = std::make_shared<McStatus>();
    auto t = spawn_named_thread("autoclip-mc", [stop_flag, status, sink = ctx.sink, tail, player] {
        mc_watch_loop(stop_flag, status, sink, tail, player);
    });
    // A failed start leaves running_ empty, so the next poll tries again.
    if (!t.ok()) return;
    t->detach();
    running_ = Running{stop_flag, pid, status};
}

// Only raises the flag and does not wait; the detached thread keeps its own references to the flag
// and the status and ends by itself.
void McSource::stop() {
    if (!running_) return;
    running_->stop->store(true);
    running_.reset();
}

void McSource::status(std::uint64_t now_ms, std::vector<SourceStatus>& out, std::size_t& used) {
    SourceStatus& s = next_status_entry(out, used, Mc);
    bool connected = false, receiving = false, local_seen = false;
    if (running_) {
        std::lock_guard<std::mutex> lk(running_->status->mu);
        connected = running_->status->log_exists;
        local_seen = running_->status->player_known;
        // The times are unsigned, so a clock set back would wrap to a huge age; it counts as age 0
        // instead. Text read within the last 60 s means receiving.
        if (auto last = running_->status->last_data_ms) receiving = (now_ms > *last ? now_ms - *last : 0) < 60000;
    }
    s.member("polling") = StatusMember::flag("polling", running_.has_value());
    s.member("connected") = StatusMember::flag("connected", connected);
    s.member("receiving") = StatusMember::flag("receiving", receiving);
    s.member("local_seen") = StatusMember::flag("local_seen", local_seen);
}

}  // namespace vantle::autoclip
