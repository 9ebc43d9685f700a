/*
 * Reads a query in two passes: items() cuts it into flagged words and phrases, then
 * splitTextQuery() walks runs of items joined by `or` as groups. Each item that is not excluded
 * adds its text to the ranking words, while a group holding a phrase or an exclusion is also
 * written back in web-search syntax as the restriction.
 */
#include "kb/text_query.hpp"

#include <vector>

namespace kv::kb {

namespace {

// The separators of websearch_to_tsquery's own reading; other white space is PostgreSQL's parser's.
bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isOr(std::string_view word) {
  return word.size() == 2 && (word[0] == 'o' || word[0] == 'O') && (word[1] == 'r' || word[1] == 'R');
}

struct Item {
  std::string text;  // the word, or the phrase without its quotes
  bool phrase = false;
  bool excluded = false;
  bool orBefore = false;  // joined to the item before by `or`
};

std::vector<Item> items(std::string_view q) {
  std::vector<Item> out;
  bool pendingOr = false;
  std::size_t i = 0;
  while (i < q.size()) {
    if (isSeparator(q[i])) {
      ++i;
      continue;
    }
    Item item;
    // A '-' before white space or at the end is no exclusion and becomes a word of its own; of
    // "--x" only the first is taken, leaving "-x".
    if (q[i] == '-' && i + 1 < q.size() && !isSeparator(q[i + 1])) {
      item.excluded = true;
      ++i;
    }
    if (q[i] == '"') {
      const std::size_t close = q.find('"', i + 1);  // an unclosed quote runs to the end
      const std::size_t end = close == std::string_view::npos ? q.size() : close;
      item.text = std::string(q.substr(i + 1, end - i - 1));
      item.phrase = true;
      i = close == std::string_view::npos ? q.size() : close + 1;
    } else {
      std::size_t end = i;
      while (end < q.size() && !isSeparator(q[end]) && q[end] != '"') ++end;
      item.text = std::string(q.substr(i, end - i));
      i = end;
    }
    if (!item.excluded && !item.phrase && isOr(item.text)) {
      // A leading `or` has nothing to join and is dropped; a repeated one changes nothing, and a
      // trailing one is never taken up by an item.
      pendingOr = !out.empty();
      continue;
    }
    item.orBefore = pendingOr;
    pendingOr = false;
    out.push_back(std::move(item));
  }
  return out;
}

void appendWord(std::string& to, std::string_view word) {
  if (word.empty()) return;
  if (!to.empty()) to += ' ';
  to += word;
}

std::string written(const Item& item) {
  std::string out = item.excluded ? "-" : "";
  if (item.phrase) return out + '"' + item.text + '"';
  return out + item.text;
}

}  // namespace

TextQuery splitTextQuery(std::string_view query) {
  const std::vector<Item> all = items(query);
  TextQuery out;
  std::string restriction;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = start + 1;
    while (end < all.size() && all[end].orBefore) ++end;
    bool restricts = false;
    // One phrase or exclusion makes the whole group restrict: `cat or "big dog"` ranks by cat big
    // dog and restricts by `cat or "big dog"`, whereas `cat or dog` leaves the group empty, which
    // appendWord skips.
    for (std::size_t k = start; k < end; ++k) restricts = restricts || all[k].phrase || all[k].excluded;
    std::string group;
    for (std::size_t k = start; k < end; ++k) {
      if (!all[k].excluded) appendWord(out.rankingWords, all[k].text);
      if (restricts) appendWord(group, (k > start ? "or " : "") + written(all[k]));
    }
    appendWord(restriction, group);
    start = end;
  }
  if (!restriction.empty()) out.restriction = std::move(restriction);
  return out;
}

}  // namespace kv::kb
