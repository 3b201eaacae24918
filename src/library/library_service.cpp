/*
 * Forwards the daemon core's pending-delete calls to free functions of the library.
 */
#include "library/library_service.h"

#include "library/trash.h"

namespace vantle::library {

std::vector<std::string> RealLibraryService::pending_delete_ids() { return pending_delete_tokens(); }

// Unqualified, the name would find this member again and recurse without end.
void RealLibraryService::commit_pending_delete(const std::string& id) { vantle::commit_pending_delete(id); }

}  // namespace vantle::library
