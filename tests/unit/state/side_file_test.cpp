// Reading the files beside the state file line by line (which lines are seen, how they are
// numbered, which line an error names) and the start-up step that loads one.
#include "state/side_file.hpp"

#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace korvo {
namespace {

using Seen = std::vector<std::pair<std::size_t, std::string>>;

// A final newline closes the last line and does not open another: "a\nb\n" and "a\nb" both give
// two lines, while "\n" alone gives one empty line. Only the line feed is cut off, so a carriage
// return stays in the line.
TEST(SideFile, LinesAreNumberedAsAnEditorShowsThem) {
  const struct {
    std::string text;
    Seen seen;
  } cases[] = {
      {"", {}},
      {"\n", {{1, ""}}},
      {"a\nb\n", {{1, "a"}, {2, "b"}}},
      {"a\nb", {{1, "a"}, {2, "b"}}},
      {"a\n\n\nb\n", {{1, "a"}, {2, ""}, {3, ""}, {4, "b"}}},
      {"a\r\n", {{1, "a\r"}}},
  };
  for (const auto& c : cases) {
    Seen seen;
    EXPECT_EQ(eachLine(c.text,
                       [&seen](std::string_view line, std::size_t lineNo) {
                         seen.emplace_back(lineNo, std::string(line));
                         // An empty optional tells eachLine to go on to the next line; a string
                         // would stop it.
                         return std::optional<std::string>();
                       }),
              std::nullopt);
    EXPECT_EQ(seen, c.seen) << c.text;
  }
}

TEST(SideFile, TheFirstWrongLineEndsTheReading) {
  Seen seen;
  const auto wrong = eachLine("a\nbad\nbad too\n", [&seen](std::string_view line, std::size_t lineNo) {
    seen.emplace_back(lineNo, std::string(line));
    return line.starts_with("bad") ? std::optional<std::string>("line " + std::to_string(lineNo)) : std::nullopt;
  });
  EXPECT_EQ(wrong, "line 2");
  EXPECT_EQ(seen, (Seen{{1, "a"}, {2, "bad"}}));
}

TEST(SideFile, FlatObjectLinesNameTheLineOfTheFirstError) {
  // `each` finds an object wrong when it has a field "bad".
  const struct {
    std::string text;
    std::optional<std::string> error;
    std::vector<std::int64_t> taken;  // the "n" of each object handed over
  } cases[] = {
      {"", std::nullopt, {}},
      {"{\"n\":1}\n\n{\"n\":2}", std::nullopt, {1, 2}},
      {"{\"n\":1}\n\n{\"n\":2,\"bad\":true}\n{\"n\":3}\n", "line 3: wrong", {1}},
      {"\n{\"n\":1}\n{\"n\":\n{\"bad\":1}\n", "line 3: ", {1}},
      {"garbage\n", "line 1: expected a JSON object", {}},
      {"{\"n\":1,\"n\":2}\n", "line 1: field \"n\" given twice", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> taken;
    const auto error = eachFlatObjectLine(c.text, [&taken](const FlatObject& o) -> std::optional<std::string> {
      // The refusal comes before the push, so a wrong object never appears in taken. An object
      // without a number "n" would show up as -1 and not go unnoticed.
      if (o.find("bad")) return "wrong";
      taken.push_back(o.numberOf("n").value_or(-1));
      return std::nullopt;
    });
    // An expected error that ends in ": " is only a prefix, used where the parser's wording after
    // the line number is left open. Other cases compare the whole message, or its absence.
    if (c.error && c.error->ends_with(": ")) {
      ASSERT_TRUE(error) << c.text;
      EXPECT_TRUE(error->starts_with(*c.error)) << *error;
    } else {
      EXPECT_EQ(error, c.error) << c.text;
    }
    EXPECT_EQ(taken, c.taken) << c.text;
  }
}

TEST(SideFile, StartUpSaysWhichFileWasNotLoadedAndWhy) {
  testing::ScratchDir dir;
  const std::string file = dir / "state.json.things";
  const std::string folder = dir / "afolder";
  testing::writeFile(file, "good\n");
  testing::writeFile(dir / "big", "more than ten bytes\n");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const struct {
    std::string path;
    std::optional<std::string> decodeError;
    std::vector<std::string> lines;
    // Whether the decoder must have run. It runs only once the text has been read, so a missing
    // file, a folder and a file over the limit never reach it.
    bool decoded;
  } cases[] = {
      {file, std::nullopt, {"Loaded things from " + file}, true},
      {file, "line 1: wrong", {"Unable to load things from " + file + ": line 1: wrong"}, true},
      {dir / "missing", std::nullopt, {}, false},
      {folder, std::nullopt, {"Unable to load things: read " + folder + ": is a directory"}, false},
      {dir / "big", std::nullopt, {"Unable to load things: read " + (dir / "big") + ": file too large"}, false},
  };
  for (const auto& c : cases) {
    testing::StderrCapture log;
    // Declared anew for each case, so a call made in one case cannot count for the next.
    bool decoded = false;
    // The limit is 10 bytes: "good\n" has 5 and passes, while the text in "big" has 20 and is
    // refused before decoding. The callback's result decides between the "Loaded" line and the
    // "Unable to load" line.
    runSideFileLoadingStep(c.path, 10, "things", [&](std::string_view text) {
      decoded = true;
      EXPECT_EQ(text, "good\n");
      return c.decodeError;
    });
    EXPECT_EQ(log.lines(), c.lines) << c.path;
    EXPECT_EQ(decoded, c.decoded) << c.path;
  }
}

}  // namespace
}  // namespace korvo
