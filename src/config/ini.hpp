// The INI reader of the daemon configuration file and the check definition files: load a file
// into a document of sections and keys, then look up and read keys. Lookups and reads never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"

namespace korvo::ini {

// Single: a repeated key takes its last value (daemon config). Multi: a repeated key keeps its
// first value and collects further distinct values (check files, e.g. several `notify` lines).
enum class Mode { Single, Multi };

class Parser;
class Document;

class Key {
 public:
  explicit Key(std::string name, std::string value = {}) : name_(std::move(name)), value_(std::move(value)) {}

  const std::string& name() const { return name_; }
  // The stored (first) value, references not expanded.
  const std::string& value() const { return value_; }
  // The value followed by the additional values in the order they were added; references
  // are not expanded. Never empty: a key without a value gives one empty text.
  std::vector<std::string> allValues() const;

 private:
  friend class Parser;
  friend class Document;

  std::string name_;
  std::string value_;
  std::vector<std::string> extra_;
  bool autoNumbered_ = false;  // written as "-" and stored as "#N"
};

class Section {
 public:
  explicit Section(std::string name) : name_(std::move(name)) {}
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  const std::string& name() const { return name_; }
  // The key of that name, added with empty text when absent. The reference stays valid for
  // the life of the document.
  Key& key(std::string_view name);
  // The key of that name, or nullptr; never adds.
  Key* find(std::string_view name);
  // Key names in the order the keys were added.
  std::vector<std::string> keyNames() const;

 private:
  std::string name_;
  std::vector<std::unique_ptr<Key>> keys_;             // heap nodes keep Key& stable
  std::unordered_map<std::string_view, Key*> index_;  // views into the keys' own names
};

class Document {
 public:
  // The name of the section that holds the keys written before the first header.
  static constexpr std::string_view kDefaultSection = "DEFAULT";
  // Expansion of references stops after this many replacement steps ...
  static constexpr int kMaxReferenceSteps = 99;
  // ... or when a replacement would make the text longer than this. A few lines of mutually
  // referring keys could otherwise grow a value to gigabytes within 99 steps; no honest
  // configuration value comes near a mebibyte, and the text is then left as it stood.
  static constexpr std::size_t kMaxExpandedBytes = std::size_t{1} << 20;

  Document();

  // The section of that name, added empty when absent ("" names the default section).
  // The reference stays valid for the life of the document.
  Section& section(std::string_view name);
  // The section of that name, or nullptr; never adds.
  Section* findSection(std::string_view name);
  // Section names in the order the sections were added, the default section first.
  std::vector<std::string> sectionNames() const;

  // The key's value with references expanded; `s` is the section that holds `k`.
  std::string text(Section& s, Key& k);
  // The text read; when it is empty, `def` instead, which then becomes the key's stored value.
  std::string textOr(Section& s, Key& k, std::string_view def);
  // The integer of the text read, wrapped to 32 bits; when the text is not a valid integer,
  // `def` instead, whose decimal form then becomes the key's stored value.
  std::int32_t intOr(Section& s, Key& k, std::int32_t def);

 private:
  std::vector<std::unique_ptr<Section>> sections_;
  std::unordered_map<std::string_view, Section*> index_;
};

// A load gives a document or the one error that stopped it.
using LoadResult = Result<Document>;

// Reads and parses the file at `path`: open and read failures, then syntax errors.
LoadResult load(const std::string& path, Mode mode);
// The same for a file that must be a regular file of at most `maxBytes`: anything else fails with
// "open PATH: not a regular file" or "read PATH: file too large" before anything waits on it.
LoadResult loadRegularFile(const std::string& path, Mode mode, std::size_t maxBytes);
// Parses a file's bytes already in memory (a byte-order mark at the start is skipped).
LoadResult parse(std::string_view bytes, Mode mode);

// The integer grammar of integer reads: optional sign, 0x/0o/0b or a leading 0 (octal),
// single underscores between digits, within the signed 64-bit range. nullopt when not valid.
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace korvo::ini
