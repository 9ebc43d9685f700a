#pragma once
// The admin console: one self-contained HTML page, built into the binary from admin.html and
// served unchanged at /admin. Authentication is not done here; the route puts withAdminUIAuth in
// front of this handler.
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace kv::console {

// The page's bytes, exactly as in admin.html. Generated at build time; valid for the life of the
// process and safe to read from any thread.
std::string_view adminPage();

// The page's Content-Security-Policy: nothing loads but the page's own inline style sheet and
// script (by hash), it may call only its own origin, and no page may frame it.
const std::string& contentSecurityPolicy();

// GET: 200 with the page as text/html and its Content-Security-Policy (no caching headers, the
// same bytes for every request).
// Any other method: 405 with an empty body and no content type. Keeps no state, never suspends,
// and may be called from many connections at once.
kv::http::Handler handleAdminUI();

}  // namespace kv::console
