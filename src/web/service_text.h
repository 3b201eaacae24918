// The texts of the web-service client: the one-line body excerpt,
// the masking of presigned storage queries, the error text of a failed status (with
// the coded prefixes the UI recognises), the reading of OAuth error answers and the
// test whether a failed step is worth another try.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantle::web {

enum class ApiMethod { Get, Post, Patch, Put, Delete };
// "GET", "POST", "PATCH", "PUT", "DELETE".
const char* api_method_name(ApiMethod method);

// The body as one line of at most 240 bytes (plus "…" when cut): invalid UTF-8
// replaced, tab, line feed and carriage return as spaces, other control characters
// dropped.
std::string body_snippet(std::string_view body);

// Every "?" starts a query that runs to the next white space or ")"; a query that
// carries "x-amz-signature" (any case) becomes "?<presigned>".
std::string redact_presigned_queries(std::string_view text);

// The text of a failed status: "clip_too_large:", "rate_limited:", "game_not_allowed:",
// "quota_exceeded:" for the service's coded answers, else
// "{METHOD} {where} failed ({status}): {snippet}". `where` is the path or the URL,
// as the caller names the request.
std::string api_status_error(ApiMethod method, std::string_view where, int status,
                             std::string_view body);

// Whether an error text is worth another attempt: not a coded answer, and not a
// failed status other than 5xx.
bool api_error_is_retryable(std::string_view error);

// "error=… error_description=… error_uri=…" from an OAuth error answer (each part only
// when it is a string; the description cut to 240 characters); empty otherwise.
std::string oauth_error_detail(std::string_view body);

}  // namespace vantle::web
