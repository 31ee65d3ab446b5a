// Loading, lookups and reads of INI documents. Loading never expands references: they are
// expanded each time a value is read, so a reference may name a key written further down, and
// reads see the keys that earlier lookups and reads with default added or changed.
#include "config/ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <utility>

#include "config/utf8_text.hpp"
#include "util/regular_file.hpp"
#include "util/unique_fd.hpp"

namespace korvo::ini {

std::vector<std::string> Key::allValues() const {
  std::vector<std::string> all;
  all.reserve(1 + extra_.size());
  all.push_back(value_);
  all.insert(all.end(), extra_.begin(), extra_.end());
  return all;
}

Key& Section::key(std::string_view name) {
  if (Key* k = find(name)) return *k;
  keys_.push_back(std::make_unique<Key>(std::string(name)));
  Key& k = *keys_.back();
  index_.emplace(k.name(), &k);
  return k;
}

Key* Section::find(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

std::vector<std::string> Section::keyNames() const {
  std::vector<std::string> names;
  names.reserve(keys_.size());
  for (const auto& k : keys_) names.push_back(k->name());
  return names;
}

Document::Document() { section(kDefaultSection); }

Section& Document::section(std::string_view name) {
  if (name.empty()) name = kDefaultSection;
  if (Section* s = findSection(name)) return *s;
  sections_.push_back(std::make_unique<Section>(std::string(name)));
  Section& s = *sections_.back();
  index_.emplace(s.name(), &s);
  return s;
}

Section* Document::findSection(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

std::vector<std::string> Document::sectionNames() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& s : sections_) names.push_back(s->name());
  return names;
}

namespace {

// The leftmost "%(NAME)s" in `text`, NAME being one or more bytes other than ')'; empty when none.
std::string_view findReference(std::string_view text) {
  std::size_t from = 0;
  while (true) {
    const std::size_t open = text.find("%(", from);
    if (open == std::string_view::npos || open + 2 >= text.size()) return {};
    if (text[open + 2] == ')') {
      from = open + 1;
      continue;
    }
    const std::size_t close = text.find(')', open + 3);
    if (close == std::string_view::npos) return {};
    if (close + 1 < text.size() && text[close + 1] == 's') return text.substr(open, close + 2 - open);
    // Every start before this ')' would end at the same ')' and fail the same way.
    from = close + 1;
  }
}

// `text` with every occurrence of `pattern` replaced by `with`, or nullopt when the result
// would grow beyond `bound`.
std::optional<std::string> replaceAll(std::string_view text, std::string_view pattern,
                                      std::string_view with, std::size_t bound) {
  std::size_t count = 0;
  for (std::size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + pattern.size())) {
    ++count;
  }
  if (with.size() > pattern.size()) {
    const std::size_t growth = with.size() - pattern.size();
    if (count > (bound - std::min(bound, text.size())) / growth) return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() + count * with.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, from)) {
    out.append(text.substr(from, at - from)).append(with);
    from = at + pattern.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string Document::text(Section& s, Key& k) {
  std::string val = k.value_;
  Section& defaults = section(kDefaultSection);
  for (int step = 0; step < kMaxReferenceSteps; ++step) {
    const std::string_view ref = findReference(val);
    if (ref.empty()) break;
    const std::string_view name = ref.substr(2, ref.size() - 4);
    // A key never resolves a reference to itself from its own section: "a = %(a)s" can only
    // mean the default section's "a".
    Key* found = s.find(name);
    if (found == nullptr || found == &k) found = defaults.find(name);
    if (found == nullptr) break;  // this and every later reference stay as text
    std::optional<std::string> next = replaceAll(val, ref, found->value_, kMaxExpandedBytes);
    if (!next) break;
    val = std::move(*next);
  }
  return val;
}

std::string Document::textOr(Section& s, Key& k, std::string_view def) {
  std::string val = text(s, k);
  if (!val.empty()) return val;
  k.value_ = std::string(def);
  return k.value_;
}

std::int32_t Document::intOr(Section& s, Key& k, std::int32_t def) {
  if (std::optional<std::int64_t> n = parseInteger(text(s, k))) {
    // The daemon's integers are 32-bit: a number that fits 64 bits keeps its low 32 bits.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*n));
  }
  k.value_ = std::to_string(def);
  return def;
}

namespace {

char lower(char c) { return static_cast<char>(c | 0x20); }

bool isPrefixLetter(char c) { return lower(c) == 'b' || lower(c) == 'o' || lower(c) == 'x'; }

// Underscores may only stand between two digits or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && isPrefixLetter(s[1])) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::string_view number = s;
  unsigned base = 10;
  if (s[0] == '0') {
    base = 8;  // a bare leading zero means octal
    if (s.size() >= 3 && isPrefixLetter(s[1])) {
      base = lower(s[1]) == 'b' ? 2 : lower(s[1]) == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (n > (UINT64_MAX - d) / base) return std::nullopt;  // beyond 64 bits
    n = n * base + d;
  }
  if (underscores && !underscoresOk(number)) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (n > kLimit) return std::nullopt;
    return static_cast<std::int64_t>(~n + 1);  // two's complement; -2^63 included
  }
  if (n >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

// One pass over a file's lines, building the document. Lines keep their line endings, since
// error texts and multi-line values need them.
class Parser {
 public:
  Parser(std::string_view data, Mode mode) : data_(data), mode_(mode) {}

  LoadResult run();

 private:
  // The next line through its line feed, or the rest of the file when no line feed is left
  // (then `eof_` is set; at the very end that rest is empty).
  std::string_view readLine();
  std::optional<std::string> keyLine(std::string_view line);
  std::optional<std::string> readValue(std::string_view in, std::string& value);
  std::optional<std::string> readMultiline(std::string_view firstLine, std::string_view quote,
                                           std::string& value);
  void readContinuation(std::string& value);
  std::optional<std::string> addKey(std::string name, std::string value, bool autoNumbered);

  std::string_view data_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  Mode mode_;
  Document doc_;
  Section* current_ = nullptr;
  int autoCounter_ = 1;
  // Multi mode: the values each repeated key already holds, so that telling a new value from a
  // known one costs one lookup, not a scan of every earlier value. Made on a key's first repeat.
  std::unordered_map<const Key*, std::unordered_set<std::string>> known_;
};

std::string_view Parser::readLine() {
  const std::size_t nl = data_.find('\n', pos_);
  std::string_view line;
  if (nl == std::string_view::npos) {
    line = data_.substr(pos_);
    pos_ = data_.size();
    eof_ = true;
  } else {
    line = data_.substr(pos_, nl + 1 - pos_);
    pos_ = nl + 1;
  }
  return line;
}

LoadResult Parser::run() {
  current_ = &doc_.section(Document::kDefaultSection);
  while (!eof_) {
    const std::string_view line = utf8::trimLeft(readLine());
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    std::optional<std::string> error;
    if (line[0] == '[') {
      // The name runs to the last ']', so a ']' in a trailing comment joins the name.
      const std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) return Error("unclosed section: " + std::string(line));
      if (close == 1) return Error("empty section name");
      current_ = &doc_.section(line.substr(1, close - 1));
      autoCounter_ = 1;
      continue;
    }
    if (auto err = keyLine(line)) return Error(std::move(*err));
  }
  return std::move(doc_);
}

std::optional<std::string> Parser::keyLine(std::string_view line) {
  std::string_view quote;
  if (line[0] == '"') {
    quote = line.size() > 6 && line.starts_with(R"(""")") ? R"(""")" : R"(")";
  } else if (line[0] == '`') {
    quote = "`";
  }
  std::string_view rawName;
  std::size_t delimiter;
  if (!quote.empty()) {
    const std::size_t close = line.find(quote, quote.size());
    if (close == std::string_view::npos) return "missing closing key quote: " + std::string(line);
    delimiter = line.find_first_of("=:", close + quote.size());
    rawName = line.substr(quote.size(), close - quote.size());
  } else {
    delimiter = line.find_first_of("=:");
    rawName = line.substr(0, delimiter);
  }
  if (delimiter == std::string_view::npos) return "key-value delimiter not found: " + std::string(line);
  std::string name(utf8::trim(rawName));

  const bool autoNumbered = name == "-";
  if (autoNumbered) name = "#" + std::to_string(autoCounter_++);

  std::string value;
  if (auto err = readValue(line.substr(delimiter + 1), value)) return err;
  if (name.empty()) return "error creating new key: empty key name";
  return addKey(std::move(name), std::move(value), autoNumbered);
}

std::optional<std::string> Parser::readValue(std::string_view in, std::string& value) {
  const std::string_view line = utf8::trimLeft(in);
  if (line.empty()) return std::nullopt;

  std::string_view quote;
  if (line.size() > 3 && line.starts_with(R"(""")")) {
    quote = R"(""")";
  } else if (line[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    const std::string_view rest = line.substr(quote.size());
    const std::size_t close = rest.rfind(quote);
    if (close == std::string_view::npos) {
      value.assign(rest);
      return readMultiline(line, quote, value);
    }
    value.assign(rest.substr(0, close));
    return std::nullopt;
  }

  std::string_view text = utf8::trim(line);
  if (text.back() == '\\') {
    text.remove_suffix(1);
    value.assign(text);
    readContinuation(value);
    return std::nullopt;
  }
  // Comments are cut before enclosing quotes are removed, so quotes do not protect '#' or ';'.
  if (const std::size_t cut = text.find_first_of("#;"); cut != std::string_view::npos) {
    text = utf8::trim(text.substr(0, cut));
  }
  for (const char q : {'\'', '"'}) {
    if (text.size() >= 2 && text.front() == q && text.back() == q &&
        text.find(q, 1) == text.size() - 1) {
      text = text.substr(1, text.size() - 2);
      break;
    }
  }
  value.assign(text);
  return std::nullopt;
}

std::optional<std::string> Parser::readMultiline(std::string_view firstLine, std::string_view quote,
                                                 std::string& value) {
  // Inner lines are taken literally, line endings (carriage returns included) and all.
  while (true) {
    const std::string_view next = readLine();
    if (const std::size_t close = next.rfind(quote); close != std::string_view::npos) {
      value.append(next.substr(0, close));
      return std::nullopt;
    }
    value.append(next);
    if (eof_) {
      return "missing closing key quote from " + utf8::quote(firstLine) + " to " + utf8::quote(next);
    }
  }
}

void Parser::readContinuation(std::string& value) {
  while (true) {
    const std::string_view next = utf8::trim(readLine());
    if (next.empty()) return;  // a blank line (or the end) ends the value and is consumed
    value.append(next);
    if (value.back() != '\\') return;
    value.pop_back();
  }
}

std::optional<std::string> Parser::addKey(std::string name, std::string value, bool autoNumbered) {
  Key* existing = current_->find(name);
  if (existing == nullptr) {
    Key& k = current_->key(name);
    k.value_ = std::move(value);
    k.autoNumbered_ = autoNumbered;
    return std::nullopt;
  }
  if (mode_ == Mode::Single) {
    existing->value_ = std::move(value);  // the last occurrence wins, in the first one's place
  } else {
    if (existing->autoNumbered_) return "cannot add shadow to auto-increment or boolean key";
    auto [known, first] = known_.try_emplace(existing);
    if (first) {
      known->second.insert(existing->value_);
      known->second.insert(existing->extra_.begin(), existing->extra_.end());
    }
    if (known->second.insert(value).second) existing->extra_.push_back(std::move(value));
  }
  existing->autoNumbered_ = autoNumbered;
  return std::nullopt;
}

LoadResult parse(std::string_view bytes, Mode mode) {
  // A byte-order mark is skipped at the very start only; UTF-16 marks are skipped but the
  // rest is still read as single bytes.
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  }
  return Parser(bytes, mode).run();
}

LoadResult load(const std::string& path, Mode mode) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error("open", path, errno);
  std::string bytes;
  char buf[65536];
  bool first = true;
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The first read is the one that looks for a byte-order mark, and its failure says so;
      // a directory opens fine and fails here.
      Error error("read", path, errno);
      return first ? Error("BOM: " + error.message()) : error;
    }
    if (n == 0) break;
    first = false;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return parse(bytes, mode);
}

LoadResult loadRegularFile(const std::string& path, Mode mode, std::size_t maxBytes) {
  std::string bytes;
  if (auto err = readRegularFile(path, maxBytes, bytes)) {
    // As in load: the first read is the one that looks for a byte-order mark.
    return Error(err->firstRead ? "BOM: " + err->text : std::move(err->text));
  }
  return parse(bytes, mode);
}

}  // namespace korvo::ini
