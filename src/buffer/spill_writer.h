// The spill writer: hands the waiting segment and journal bytes of the spilling
// streams to the system, so that the buffers, which append under their own locks (the
// video buffer under the daemon-state lock, each sound track under its track lock),
// never wait for the disk.
//
// A stream's journal is adopted by the writer when its buffer opens it and released
// when the buffer lets go of it; the writer writes out what still waits and drops it on
// its own thread, so a buffer dropped under a lock never writes either.
//
// One process-wide thread, "vantled-spill", started with the first adoption. It writes
// an adopted journal out when an append reached a flush point (a forced record, a
// second since the last flush, 8 MiB of segment bytes waiting, a rotation), and every
// adopted journal at least once a second, so that a paused stream's last records reach
// the file too. A write-out takes the segment bytes and the journal records queued so
// far under the journal's own short lock, then writes the segment bytes and, only when
// they all reached their files, the records: the journal never names bytes the
// segments do not hold. Opening segment files stays with the appending thread.
//
// A segment write that fails stops the journal; the bytes that did not reach the file
// stay readable from memory, and the stream's next append fails with the write's error
// text, so that its buffer goes back to memory.
#pragma once

#include <filesystem>
#include <memory>

#include "buffer/journal.h"

namespace vantle {

// Takes over a journal that its buffer goes on appending to. The buffer keeps calling
// the journal_* functions under its own lock; they no longer write. Dropping the last
// copy of the returned pointer releases the journal (as `spill_writer_release`). When
// the writer thread cannot be started, the journal stays synchronous.
std::shared_ptr<SessionJournal> spill_writer_adopt(std::unique_ptr<SessionJournal> journal);

// `journal_create` and `spill_writer_adopt` in one, with the journal's header written by
// the writer too (a failure to write it stops the journal, as any later write would,
// instead of failing the creation).
Result<std::shared_ptr<SessionJournal>> spill_writer_create(const std::filesystem::path& clip_folder,
                                                            const SessionIdentity* identity,
                                                            JournalStream stream, SpillEnv env = {});

// The buffer lets go of its journal; what waits is written out off the caller's thread.
void spill_writer_release(std::shared_ptr<SessionJournal> journal);

// Returns once everything appended before the call was handed to the system and the
// journals released before it are gone (tests, and the daemon's shutdown).
void spill_writer_drain();

// An adopted journal reached a flush point (called by the spill state).
void spill_writer_wake();

}  // namespace vantle
