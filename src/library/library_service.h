// The clip library as the daemon core sees it (`LibraryService`): the pending deletes
// that shutdown commits. What the library does not run yet is answered by the stand-in.
#pragma once

#include <string>
#include <vector>

#include "core/service_stand_ins.h"

namespace vantle::library {

class RealLibraryService : public not_built::Library {
public:
    std::vector<std::string> pending_delete_ids() override;
    void commit_pending_delete(const std::string& id) override;
};

}  // namespace vantle::library
