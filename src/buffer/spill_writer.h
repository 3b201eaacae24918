#pragma once

#include <memory>

#include "buffer/journal.h"

namespace vantle {
std::shared_ptr<SessionJournal> spill_writer_adopt(std::unique_ptr<SessionJournal> journal);
void spill_writer_release(std::shared_ptr<SessionJournal> journal);
void spill_writer_drain();
}  // namespace vantle
