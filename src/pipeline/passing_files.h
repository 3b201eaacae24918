// The files a save writes under passing names before the clip reaches its own:
// `<stem>__video.mp4`, `<stem>__tmp.mp4` and `<stem>__faststart.mp4` beside the clip,
// `<stem>.cam__tmp.mp4` beside the camera clip, and the sound mux's job folder in the
// work folder. A save removes them itself when it ends; a save cut short (`quit`, a
// crash) cannot. So while a save runs, the names it may leave are listed in a record of
// the configuration folder's `unfinished-saves`, locked by the running save; the next
// start removes what the records of saves that did not finish name, and nothing else:
// only those names, only entries of the kinds the save makes (a regular file with one of
// the passing suffixes, a mux job folder inside the work folder's `mux`), never
// following a link.
#pragma once

#include <filesystem>
#include <vector>

namespace vantle {

class PassingFiles;
namespace passing_files_testing {
// Leaves the record behind as a save cut short does (the descriptor closes, which
// releases the lock, but the record stays).
void abandon(PassingFiles& files);
}  // namespace passing_files_testing

class PassingFiles {
public:
    // Lists `paths` in a record of the running save. Without a configuration folder
    // (or when the record cannot be written) nothing is recorded and the save goes on.
    explicit PassingFiles(const std::vector<std::filesystem::path>& paths);
    // The save is over: the record goes.
    ~PassingFiles();
    PassingFiles(const PassingFiles&) = delete;
    PassingFiles& operator=(const PassingFiles&) = delete;

private:
    friend void passing_files_testing::abandon(PassingFiles& files);
    std::filesystem::path record_;
    int fd_ = -1;
};

// `<configuration folder>/unfinished-saves`; empty when there is no configuration folder.
std::filesystem::path passing_files_records_folder();

// At start-up: removes the files named by the records of saves that did not finish
// (records locked by a save that still runs are left alone), then the records.
void remove_unfinished_save_files();
// The same over one records folder, with the work folder whose `mux` job folders may go.
void remove_unfinished_save_files_in(const std::filesystem::path& records,
                                     const std::filesystem::path& work_folder);

}  // namespace vantle
