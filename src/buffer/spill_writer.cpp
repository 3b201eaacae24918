#include "buffer/spill_writer.h"

namespace vantle {

std::shared_ptr<SessionJournal> spill_writer_adopt(std::unique_ptr<SessionJournal> journal) {
    return std::shared_ptr<SessionJournal>(std::move(journal));
}

void spill_writer_release(std::shared_ptr<SessionJournal> journal) { journal.reset(); }

void spill_writer_drain() {}

}  // namespace vantle
