// Unfinished sessions: which leftover spill folders are offered, how the folders of one
// recording are grouped, the reply entries, the summary cache, and what the prune keeps
// once the listing tells it.
#include "buffer/unfinished_sessions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "buffer/session_fixture.h"
#include "pipeline/recovery.h"
#include "buffer/spill.h"
#include "e2e/harness.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FixtureSession;

// Folders count as one recording when they share both this id and the process id in their names,
// so a test picks the id to say what belongs together.
FixtureSession session(std::uint64_t id, std::uint64_t started_at, const std::string& game = "Game") {
    return FixtureSession{id, game, started_at, 30};
}

// Adds up only what lies directly in the folder. The throwing overloads are used, so a missing
// folder ends the test with an exception instead of counting as 0 bytes.
std::uint64_t size_of_files(const fs::path& folder) {
    std::uint64_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += fs::file_size(e.path());
    return n;
}

TEST(UnfinishedSessions, GroupsTheLeftoversOfOneBufferFolder) {
    testing::TempDir dir;
    const fs::path clips = dir.path();
    // The two ids must differ: with equal ones, the sound folder with counter 8 below would fall
    // into the recording of session 3.
    const std::uint32_t p1 = testing::dead_pid(), p2 = testing::dead_pid();
    // 29.9 s and 30.0 s of playable picture.
    testing::write_video_folder(clips, p1, 0, session(1, 1000), testing::dummy_video(30, 1000, 10, 900));
    // Thirty pieces of 1000 ms give exactly 30,000 ms, which is still listed. The folder before it
    // has 29 x 1000 + 900 = 29,900 ms and must be left out.
    const fs::path thirty = testing::write_video_folder(clips, p1, 1, session(2, 2000), testing::dummy_video(30, 1000));
    // One recording whose video moved to a new folder (counters 3 and 5), with two
    // sound folders; a sound folder of the same session id under another process
    // belongs to another recording.
    const fs::path v3 = testing::write_video_folder(clips, p2, 3, session(3, 3000), testing::dummy_video(40, 1000));
    // The higher counter makes this the folder that stands for the recording; v3 is then reported
    // as an older one.
    const fs::path v5 = testing::write_video_folder(clips, p2, 5, session(3, 3000), testing::dummy_video(35, 1000));
    const std::vector<std::int16_t> samples = testing::tone(48000, 2, 100);
    // Written before the game sound although its counter is higher, so the expected order {game,
    // mic} cannot come from the order of creation.
    const fs::path mic = testing::write_audio_folder(clips, p2, 6, session(3, 3000), JournalStream::Microphone, 48000,
                                                     2, {{0, samples}});
    const fs::path game =
        testing::write_audio_folder(clips, p2, 4, session(3, 3000), JournalStream::Game, 48000, 2, {{0, samples}});
    // No video of session 3 exists under p1, so this folder must neither join the group of p2 nor
    // make an entry of its own.
    testing::write_audio_folder(clips, p1, 8, session(3, 3000), JournalStream::Game, 48000, 2, {{0, samples}});
    // 90.5 s, written 8 days ago; 90.5 s now; a live process's folder.
    const fs::path old =
        testing::write_video_folder(clips, p1, 7, session(4, 4000), testing::dummy_video(91, 1000, 10, 500));
    // Only the journal's write time is moved back. The video is long enough, so age alone has to
    // keep this folder out of the list.
    fs::last_write_time(old / kJournalFileName, fs::file_time_type::clock::now() - 24h * 8);
    // The earliest start of all, 500, puts it last in the list. Its length is 90 x 1000 + 500 =
    // 90,500 ms.
    const fs::path ninety =
        testing::write_video_folder(clips, p1, 9, session(5, 500, "Valorant"), testing::dummy_video(91, 1000, 10, 500));
    // The parent process is sure to be running and is not the test itself. With start 9000 this
    // folder would come first in the list if it were not skipped.
    testing::write_video_folder(clips, static_cast<std::uint32_t>(::getppid()), 0, session(6, 9000),
                                testing::dummy_video(40, 1000));

    const auto list = find_unfinished_sessions_in({clips}, std::chrono::system_clock::now());
    ASSERT_EQ(list.size(), 3u);
    // Newest start first.
    EXPECT_EQ(list[0].folder, v5);
    EXPECT_EQ(list[0].older_video_folders, std::vector<fs::path>{v3});
    EXPECT_EQ(list[0].audio_folders, (std::vector<fs::path>{game, mic}));
    // The length is that of v5 alone, not the 75,000 ms of both video folders together.
    EXPECT_EQ(list[0].duration_ms, 35000u);
    EXPECT_EQ(list[1].folder, thirty);
    EXPECT_EQ(list[1].duration_ms, 30000u);
    EXPECT_EQ(list[2].folder, ninety);

    // The entries keep the order of the list, so entries[2] describes list[2].
    const json::Json entries = unfinished_sessions_json(list);
    // Seconds are cut to whole ones: 90,500 ms is reported as 90. The id is the folder's own name.
    EXPECT_EQ(entries[2], (json::Json{{"id", ninety.filename().string()},
                                      {"game", "Valorant"},
                                      {"started_at", 500},
                                      {"seconds", 90},
                                      {"bytes", size_of_files(ninety)},
                                      {"folder", ninety.string()}}));
    // The sound folders count towards the size, but v3 does not, although it is part of the same
    // recording.
    EXPECT_EQ(entries[0]["bytes"], size_of_files(v5) + size_of_files(game) + size_of_files(mic));
    EXPECT_EQ(entries[0]["id"], fmt::format("{}-5", p2));
}

// One path gets five states in turn: 40 s, gone, 12 s, newer format, no journal. A summary
// remembered by path alone would fail at the second.
TEST(UnfinishedSessions, TheSummaryFollowsAChangedJournal) {
    testing::TempDir dir;
    const std::uint32_t pid = testing::dead_pid();
    const fs::path folder =
        testing::write_video_folder(dir.path(), pid, 0, session(1, 1), testing::dummy_video(40, 1000));
    EXPECT_EQ(spill_folder_summary(folder).duration_ms, 40000u);
    fs::remove_all(folder);
    EXPECT_EQ(spill_folder_summary(folder).kind, SpillFolderSummary::Kind::Unusable);
    // 12 s is too short to be listed, yet the summary still reports it: the length limit is
    // applied by the listing, not here.
    testing::write_video_folder(dir.path(), pid, 0, session(1, 1), testing::dummy_video(12, 1000));
    EXPECT_EQ(spill_folder_summary(folder).duration_ms, 12000u);

    // A journal of a newer format, and one that is no journal.
    const std::string header = R"({"v":2,"stream":"video","session":"01"})";
    // The header is wrapped as a proper record, so that the version number in it is the only thing
    // the reader can object to.
    const auto record = journal_encode_record('H', Bytes(header.begin(), header.end()));
    ASSERT_TRUE(record.ok());
    // The unnamed stream is closed at the end of the statement, so the bytes are in the file
    // before the summary reads it.
    std::ofstream(folder / kJournalFileName, std::ios::binary | std::ios::trunc)
        << "VNTLJRN1" << std::string(record->begin(), record->end());
    EXPECT_EQ(spill_folder_summary(folder).kind, SpillFolderSummary::Kind::NewerFormat);
    // Seven characters, one short of the eight-character mark written above.
    std::ofstream(folder / kJournalFileName, std::ios::binary | std::ios::trunc) << "VNTLJRN";
    EXPECT_EQ(spill_folder_summary(folder).kind, SpillFolderSummary::Kind::Unusable);
}

// A name is a process id of 32 bits and a counter of 64 bits, joined by one dash. The largest
// value of each is accepted; 4294967296 is one too many for the id and must be refused, not
// wrapped round to 0. A leading plus is allowed.
TEST(UnfinishedSessions, FolderNames) {
    struct Case {
        std::string name;
        // nullopt means the name has to be refused.
        std::optional<std::pair<std::uint32_t, std::uint64_t>> parts;
    } cases[] = {
        {"4242-0", std::pair<std::uint32_t, std::uint64_t>{4242, 0}},
        {"+7-18446744073709551615", std::pair<std::uint32_t, std::uint64_t>{7, 18446744073709551615u}},
        {"4294967295-1", std::pair<std::uint32_t, std::uint64_t>{4294967295u, 1}},
        {"4294967296-1", std::nullopt},
        {"12-", std::nullopt},
        {"-3", std::nullopt},
        {"12-3-4", std::nullopt},
        {"x-1", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_spill_folder_name(c.name);
        // Leaves the test on a mismatch, so c.parts is sure to hold a value where it is read
        // below.
        ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(std::make_pair(got->pid, got->counter), *c.parts) << c.name;
        }
    }
}

// Each folder differs from a kept one in a single respect, so a wrong result points to one rule.
TEST(UnfinishedSessions, ThePruneKeepsListedAndClaimedFolders) {
    // Has to run before the first prune, which learns through these hooks what is listed or
    // claimed.
    install_session_prune_hooks();
    testing::TempDir dir;
    const std::uint32_t pid = testing::dead_pid();
    const auto video = testing::dummy_video(40, 1000);
    // Same recording as the next folder but with a lower counter. The prune removes it even though
    // its recording is listed.
    const fs::path older = testing::write_video_folder(dir.path(), pid, 1, session(1, 1), video);
    const fs::path listed = testing::write_video_folder(dir.path(), pid, 2, session(1, 1), video);
    const fs::path sound = testing::write_audio_folder(dir.path(), pid, 3, session(1, 1), JournalStream::Desktop, 48000,
                                                       2, {{0, testing::tone(48000, 2, 50)}});
    const fs::path short_one =
        testing::write_video_folder(dir.path(), pid, 4, session(2, 1), testing::dummy_video(5, 1000));
    // As short as short_one, so nothing but the claim can save it.
    const fs::path claimed =
        testing::write_video_folder(dir.path(), pid, 5, session(3, 1), testing::dummy_video(5, 1000));
    // Long enough to be listed; only the age of its journal condemns it.
    const fs::path stale = testing::write_video_folder(dir.path(), pid, 6, session(4, 1), video);
    fs::last_write_time(stale / kJournalFileName, fs::file_time_type::clock::now() - 24h * 8);
    // An empty folder with a valid name and no journal, which the prune must remove too.
    fs::create_directories(dir.path() / kBufferFolderName / fmt::format("{}-7", pid));

    UnfinishedSession s;
    s.folder = claimed;
    auto claim = claim_session(s);
    ASSERT_TRUE(claim.ok());
    // The prune takes the buffer folder itself, while the fixture functions take its parent.
    spill_sessions_prune(dir.path() / kBufferFolderName);
    EXPECT_TRUE(fs::exists(listed));
    EXPECT_TRUE(fs::exists(sound));
    EXPECT_TRUE(fs::exists(claimed));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_FALSE(fs::exists(short_one));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(dir.path() / kBufferFolderName / fmt::format("{}-7", pid)));

    // Once the claim is gone, the same folder is an ordinary short leftover and the second prune
    // takes it. The listed one must survive repeated prunes.
    claim->release();
    spill_sessions_prune(dir.path() / kBufferFolderName);
    EXPECT_FALSE(fs::exists(claimed));
    EXPECT_TRUE(fs::exists(listed));
}

}  // namespace
}  // namespace vantle
