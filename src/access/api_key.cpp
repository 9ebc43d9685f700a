/*
 * Converts a key's rate between its C++ form and its two JSON shapes, with a private helper struct
 * carrying the fields of the object shape.
 */
#include "access/api_key.hpp"

namespace kv::json::detail {

namespace {

struct RateLimitFields {
  std::int64_t perSecond = 0;
  std::optional<std::int64_t> burst;  // absent or null: per_second
  static constexpr std::string_view jsonName = "RateLimit";
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("per_second", &RateLimitFields::perSecond), json::field("burst", &RateLimitFields::burst));
  }
};

}  // namespace

void Codec<access::RateLimit>::encode(Writer& w, const access::RateLimit& r) {
  if (r.burst == r.perSecond) return w.integer(r.perSecond);
  Codec<RateLimitFields>::encode(w, RateLimitFields{r.perSecond, r.burst});
}

void Codec<access::RateLimit>::decode(const Node& n, access::RateLimit& out, DecodeContext& c) {
  if (n.kind == Node::Kind::number) {
    Codec<std::int64_t>::decode(n, out.perSecond, c);
    out.burst = out.perSecond;
    return;
  }
  if (n.kind != Node::Kind::object) return c.typeError(describe(n), type());
  RateLimitFields fields;
  Codec<RateLimitFields>::decode(n, fields, c);
  out.perSecond = fields.perSecond;
  // Settled after the whole object is read, so field order does not matter: {"per_second": 5}
  // gives 5 and 5, {"burst": 20, "per_second": 5} gives 5 and 20.
  out.burst = fields.burst.value_or(fields.perSecond);
}

}  // namespace kv::json::detail
